#pragma once

#include <QWidget>

class QAbstractButton;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace quillmarsh {

// The bar across the top of a sheet: leading buttons, a centred title and
// trailing buttons, like a navigation bar of a full-screen dialog.
class NavigationBar : public QWidget {
    Q_OBJECT
public:
    explicit NavigationBar(QWidget* parent = nullptr);

    void setTitle(const QString& title);
    QString title() const;

    // A flat text button; bold for the bar's primary action.
    QPushButton* addLeadingButton(const QString& text, bool bold = false);
    QPushButton* addTrailingButton(const QString& text, bool bold = false);
    void addLeadingWidget(QWidget* widget);
    void addTrailingWidget(QWidget* widget);

    static QPushButton* makeBarButton(const QString& text, bool bold, QWidget* parent);
    // A flat button labelled with a symbol, for bars and rows.
    static QToolButton* symbolButton(const QString& symbol, const QString& toolTip, QWidget* parent = nullptr,
                                     int size = 20);

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeTitle();

    QHBoxLayout* m_leading;
    QHBoxLayout* m_trailing;
    QLabel* m_title;
    QString m_fullTitle;
};

} // namespace quillmarsh
