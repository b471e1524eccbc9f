/*
 * Supplies the client key: the environment's value when set and not empty, otherwise the built-in
 * development key. isValid checks it for 32 printable ASCII bytes.
 */
#include "core/ClientKey.h"

#include <QtGlobal>

namespace quillmarsh {

QByteArray ClientKey::developmentKey()
{
    return QByteArrayLiteral("quillmarsh-development-client-ky");
}

QByteArray ClientKey::fromSettings()
{
    const QByteArray value = qgetenv(settingName);
    return value.isEmpty() ? developmentKey() : value;
}

bool ClientKey::isValid(const QByteArray& key)
{
    if (key.size() != length)
        return false;
    for (const char c : key) {
        // 0x20 to 0x7e is printable ASCII; where char is signed, bytes of 0x80 and above are
        // negative and fail the first test.
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

bool ClientKey::isDevelopmentKey(const QByteArray& key)
{
    return key == developmentKey();
}

} // namespace quillmarsh
