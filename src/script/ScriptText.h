#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace quillmarsh {

// UTF-8 without lossy replacement: none when the text holds an unpaired
// surrogate (script strings are UTF-16 and may).
std::optional<QByteArray> encodeUtf8Strictly(const QString& text);
// None when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8Strictly(const QByteArray& bytes);

} // namespace quillmarsh
