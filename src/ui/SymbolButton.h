#pragma once

#include <QColor>
#include <QString>
#include <QToolButton>

namespace quillmarsh {

// A flat button that shows one symbol of the icon map at a given size.
class SymbolButton : public QToolButton {
    Q_OBJECT
public:
    // An invalid colour follows the palette's "blue".
    SymbolButton(const QString& symbol, int size, QWidget* parent = nullptr, const QColor& color = QColor());
    void setSymbol(const QString& symbol);
    const QString& symbol() const { return m_symbol; }

private:
    QString m_symbol;
    QColor m_color;
};

} // namespace quillmarsh
