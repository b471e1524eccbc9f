#pragma once

#include "support/PostgresCluster.h"
#include "support/StoreProcess.h"

#include <QByteArray>
#include <QSqlQuery>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariant>
#include <gtest/gtest.h>
#include <chrono>
#include <memory>

namespace quillmarsh::test {

// A store test names the store's types and its waits in time literals: with
// `using namespace quillmarsh::test` it sees both.
using namespace ::quillmarsh;
using namespace std::chrono_literals;

enum class StoreEngine { sqlite, postgresql };

std::string engineName(const ::testing::TestParamInfo<StoreEngine>& info);

// A compact JWE ("dir", "A128CBC-HS256") made with cjose, the library the
// application uses, over the given plaintext.
QByteArray makeJwe(const QByteArray& key, const QByteArray& plaintext);
// A signed-out token for the given time in milliseconds since 1970.
QByteArray signedOutToken(const QByteArray& key, double milliseconds);
// A document whose description is `characters` random letters (text that does not compress).
QByteArray randomTextDocument(qsizetype characters, const QString& title = QStringLiteral("Large"));

// Random lowercase letters: text that does not compress.
QString randomLetters(qsizetype count);

struct HttpReply {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    QJsonObject json;

    qint64 code() const { return json.value(QStringLiteral("code")).toInteger(-1); }
    QString errorMessage() const
    {
        return json.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
    }
    QJsonValue data() const { return json.value(QStringLiteral("data")); }
};

// One HTTP exchange through QNetworkAccessManager, waited for.
HttpReply httpRequest(const QByteArray& method, const QUrl& url, const QByteArray& authorization = {},
                      const QByteArray& body = {}, const QByteArray& contentType = {});

// The store service on SQLite in a temporary folder, or on a fresh database of
// the test process's PostgreSQL cluster, driven over HTTP.
class StoreFixture : public ::testing::TestWithParam<StoreEngine> {
protected:
    static const QByteArray clientKey;

    // Prepares the database; the store starts when the test first uses it.
    void SetUp() override;
    // A failed test shows the end of its store's log.
    void TearDown() override;
    static void showLog(const char* whose, StoreProcess& store);

    void startStore();
    void restartStore();
    // Restarts the store with these options in place of the extra ones before.
    void restartWith(const QStringList& arguments)
    {
        m_options.extraArguments = arguments;
        restartStore();
    }
    QUrl url(const QString& pathAndQuery) const;
    QByteArray anonymous() const;

    HttpReply get(const QString& pathAndQuery, const QByteArray& authorization);
    HttpReply get(const QString& pathAndQuery) { return get(pathAndQuery, anonymous()); }
    HttpReply postJson(const QString& path, const QJsonObject& body, const QByteArray& authorization);

    // Signs up (password "correct horse") and signs in; answers the session token.
    QByteArray signedInUser(const QString& email, const QString& displayName = QStringLiteral("Someone"));
    // Uploads a document with that title and description and creates (or, with
    // a uuid, updates) its entry; answers the reply of POST /rest/program.
    HttpReply publish(const QByteArray& token, const QString& title, const QString& description = QString(),
                      const QString& uuid = QString());
    // Arguments that point an admin command at this fixture's database.
    QStringList databaseArguments() const;
    // A connection named `name` to this fixture's database, beside the store's own (not yet open).
    QSqlDatabase databaseBesideTheStore(const QString& name) const;
    // The first column of the first row a query answers on the store's database, beside the store.
    QVariant valueOnDatabase(const QString& sql, const QVariantList& values = {}) const;

    // Another program's write lock on the store's database, held while this
    // lives: SQLite's (BEGIN IMMEDIATE, as a maintenance script takes it);
    // on PostgreSQL, `tables` locked against any write.
    class OutsideWriteLock {
    public:
        OutsideWriteLock(const StoreFixture& fixture, const QString& tables);
        ~OutsideWriteLock();
        OutsideWriteLock(const OutsideWriteLock&) = delete;
        OutsideWriteLock& operator=(const OutsideWriteLock&) = delete;

    private:
        const bool m_sqlite;
    };

    // The fixture's store process, started with m_options on first use: a
    // test that begins by choosing options of its own (restartWith) starts one
    // store, not one with the defaults and then another.
    class StoreHandle {
    public:
        explicit StoreHandle(StoreFixture& fixture) : m_fixture(fixture) {}
        StoreHandle(const StoreHandle&) = delete;
        StoreHandle& operator=(const StoreHandle&) = delete;
        StoreHandle& operator=(std::unique_ptr<StoreProcess> process)
        {
            m_process = std::move(process);
            m_pending = false;
            return *this;
        }

        StoreProcess* get() const
        {
            if (m_pending) {
                m_pending = false;
                m_fixture.startStore();
            }
            return m_process.get();
        }
        StoreProcess* operator->() const { return get(); }
        StoreProcess& operator*() const { return *get(); }
        // Stops it; one the test has not used yet starts first, so what it
        // leaves behind (its schema) is there as before. Stays stopped until
        // the test starts it again.
        void reset()
        {
            get();
            m_process.reset();
        }
        // The process if it has started; never starts it.
        StoreProcess* started() const { return m_process.get(); }
        // Started when first used.
        void startOnUse()
        {
            m_process.reset();
            m_pending = true;
        }

    private:
        StoreFixture& m_fixture;
        mutable bool m_pending = false;
        std::unique_ptr<StoreProcess> m_process;
    };

    QTemporaryDir m_folder;
    StoreProcess::Options m_options;
    StoreHandle m_store{*this};
};

} // namespace quillmarsh::test
