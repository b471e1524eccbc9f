#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>

namespace quillmarsh {

// A round symbol button: the symbol in its colour over a disc of
// "UIBlockBackgroundInFront", so the cut-out mark shows that colour.
class RoundSymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    RoundSymbolButton(const QString& symbol, const QString& colourName, int size, QWidget* parent = nullptr);
    const QString& symbol() const { return m_symbol; }
    void setSymbol(const QString& symbol, const QString& colourName);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    QString m_colourName;
    int m_size;
};

// The buttons at the right end of a block card: the edit toggle, or, in edit
// mode, done, move up, move down and delete. Moving and deleting are the
// creator's callbacks; the group only remembers its mode.
class CommonUIBlockButtonGroup : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    CommonUIBlockButtonGroup(bool isEditing, Action onMoveUp, Action onMoveDown, Action onDelete,
                             QWidget* parent = nullptr);

    bool isEditing() const { return m_isEditing; }
    void setEditing(bool editing);

    RoundSymbolButton* editButton() const { return m_edit; }
    RoundSymbolButton* doneButton() const { return m_done; }
    RoundSymbolButton* moveUpButton() const { return m_up; }
    RoundSymbolButton* moveDownButton() const { return m_down; }
    RoundSymbolButton* deleteButton() const { return m_delete; }

private:
    bool m_isEditing;
    RoundSymbolButton* m_edit;
    RoundSymbolButton* m_done;
    RoundSymbolButton* m_up;
    RoundSymbolButton* m_down;
    RoundSymbolButton* m_delete;
};

} // namespace quillmarsh
