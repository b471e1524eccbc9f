#pragma once

#include <QByteArray>

namespace quillmarsh {

// The key the application and the store share for signed-out request tokens:
// 32 ASCII characters whose bytes are the token's content-encryption key.
// The development default lives here and nowhere else; deployments set
// QUILLMARSH_CLIENT_KEY (the store also takes --client-key-file).
class ClientKey {
public:
    ClientKey() = delete;

    static constexpr const char* settingName = "QUILLMARSH_CLIENT_KEY";
    static constexpr int length = 32;

    // The key used when no deployment key is set. Tokens made with it only
    // show that a caller is anonymous: anyone with the source can make them.
    static QByteArray developmentKey();

    // QUILLMARSH_CLIENT_KEY when set and not empty, otherwise developmentKey().
    // The value is returned as given; check it with isValid().
    static QByteArray fromSettings();

    // Exactly 32 printable ASCII characters.
    static bool isValid(const QByteArray& key);

    static bool isDevelopmentKey(const QByteArray& key);
};

} // namespace quillmarsh
