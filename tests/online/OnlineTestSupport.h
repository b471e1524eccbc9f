#pragma once

#include "online/AuthenticationViewModel.h"
#include "support/ScriptedHttpPeer.h"
#include "support/StoreProcess.h"

#include <QFile>
#include <QFuture>
#include <QTemporaryDir>
#include <QTest>
#include <cjose/cjose.h>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace quillmarsh::test {

// Waits (event loop running) for the future and answers its value, or throws its error.
template <typename T>
T await(QFuture<T> future) {
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 60000))
        throw std::runtime_error("the future did not end");
    if constexpr (std::is_void_v<T>)
        future.waitForFinished();
    else
        return future.result();
}

// The error of type E the future ended with; a test failure when it ended otherwise.
template <typename E, typename T>
E failureOf(QFuture<T> future) {
    try {
        await(future);
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "failed with another error: " << other.what();
        throw;
    }
    ADD_FAILURE() << "did not fail";
    throw std::runtime_error("did not fail");
}

// Points the REST and account hosts at a scripted peer for the test's
// duration and starts it signed out.
class OnlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer = std::make_unique<ScriptedHttpPeer>();
        qputenv("QUILLMARSH_REST_URL", peer->baseUrl().toUtf8());
        qputenv("QUILLMARSH_WEB_URL", peer->baseUrl().toUtf8() + "/");
        setSignedIn(std::nullopt);
    }
    void TearDown() override {
        setSignedIn(std::nullopt);
        qunsetenv("QUILLMARSH_REST_URL");
        qunsetenv("QUILLMARSH_WEB_URL");
    }

    static QuillMarshAuthSession session(const QString& token) {
        return {token, {QStringLiteral("local-1"), QStringLiteral("ada@example.com"), QStringLiteral("Ada"),
                        std::nullopt, true}};
    }
    static void setSignedIn(const std::optional<QString>& token) {
        AuthenticationViewModel::shared().setSession(token ? std::optional(session(*token)) : std::nullopt);
    }

    std::unique_ptr<ScriptedHttpPeer> peer;
};

// Points the client at the real store service (SQLite in a temporary folder,
// port 0) and starts it signed out. A process started by a test to continue
// its work (QUILLMARSH_STORE_SHARED set) uses the service of its parent.
class StoreServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        AuthenticationViewModel::shared().setSession(std::nullopt);
        if (qEnvironmentVariableIsSet("QUILLMARSH_STORE_SHARED"))
            return;
        if (StoreProcess::executable().isEmpty())
            GTEST_SKIP() << "the store service is not built";
        store = std::make_unique<StoreProcess>(StoreProcess::Options{data.path(), {}, {}, {}});
        ASSERT_FALSE(store->baseUrl().isEmpty()) << store->errorText().toStdString();
        const QByteArray base = store->baseUrl().toString().toUtf8();
        qputenv("QUILLMARSH_REST_URL", base);
        qputenv("QUILLMARSH_WEB_URL", base);
        qputenv("QUILLMARSH_IMAGE_URL", base + "/images/");
    }
    void TearDown() override {
        AuthenticationViewModel::shared().setSession(std::nullopt);
        if (!store)
            return;
        for (const char* name : {"QUILLMARSH_REST_URL", "QUILLMARSH_WEB_URL", "QUILLMARSH_IMAGE_URL"})
            qunsetenv(name);
        store.reset();
    }

    // Signs up and in with a fresh account.
    static void signUpAndIn(const QString& email, const QString& displayName) {
        auto& auth = AuthenticationViewModel::shared();
        await(auth.signUp(email, displayName, QStringLiteral("correct horse battery")));
        await(auth.signIn(email, QStringLiteral("correct horse battery")));
        ASSERT_TRUE(auth.session());
    }

    QTemporaryDir data;
    std::unique_ptr<StoreProcess> store;
};

// Decrypts a compact JWE with cjose (an implementation independent of ours); empty on failure.
inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QByteArray decryptWithCjose(const QByteArray& token, const QByteArray& key) {
    cjose_err error{};
    cjose_jwk_t* jwk =
        cjose_jwk_create_oct_spec(reinterpret_cast<const uint8_t*>(key.constData()), size_t(key.size()), &error);
    cjose_jwe_t* jwe = cjose_jwe_import(token.constData(), size_t(token.size()), &error);
    QByteArray plaintext;
    if (jwk && jwe) {
        size_t length = 0;
        if (uint8_t* content = cjose_jwe_decrypt(jwe, jwk, &length, &error)) {
            plaintext = QByteArray(reinterpret_cast<const char*>(content), qsizetype(length));
            cjose_get_dealloc()(content);
        }
    }
    if (jwe)
        cjose_jwe_release(jwe);
    if (jwk)
        cjose_jwk_release(jwk);
    return plaintext;
}

} // namespace quillmarsh::test
