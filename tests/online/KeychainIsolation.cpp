#include <QByteArray>
#include <QtGlobal>
#include <gtest/gtest.h>

namespace {

// Unit tests never reach the user's keychain: without a test keyring
// (QUILLMARSH_KEYCHAIN_TEST, set by the keychain test script) the session bus
// points nowhere, so every keychain call fails at once as on a machine
// without Secret Service.
class KeychainIsolation : public ::testing::Environment {
public:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet("QUILLMARSH_KEYCHAIN_TEST"))
            qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmarsh-test-bus");
    }
};

const auto* const isolation = ::testing::AddGlobalTestEnvironment(new KeychainIsolation);

} // namespace
