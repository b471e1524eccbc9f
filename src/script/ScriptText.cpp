/*
 * Converts between QString and UTF-8 bytes through Qt's converters, giving nothing rather than
 * replacement characters when a conversion reports an error.
 */
#include "script/ScriptText.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace quillmarsh {

std::optional<QByteArray> encodeUtf8Strictly(const QString& text) {
    // Stateless keeps no state between calls, so a sequence cut off at the end of the input counts
    // as an error instead of waiting for more.
    QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QByteArray bytes = encoder(text);
    if (encoder.hasError())
        return std::nullopt;
    return bytes;
}

std::optional<QString> decodeUtf8Strictly(const QByteArray& bytes) {
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace quillmarsh
