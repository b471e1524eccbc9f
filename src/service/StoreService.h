#pragma once

#include "service/ByteWindow.h"
#include "service/OpenDownloads.h"
#include "service/PasswordHasher.h"
#include "service/SignInThrottle.h"
#include "service/StoreAuthorizer.h"
#include "service/StoreReply.h"
#include "service/StoreRepository.h"
#include "service/StoreRequest.h"

#include <QByteArray>
#include <QString>
#include <QHash>
#include <QSet>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace quillmarsh {

class StoreDatabase;

// What the store, account, file and image hosts answer. Every handler is a
// blocking call meant for a worker thread; failures are thrown as StoreError
// and turned into envelopes by the server.
class StoreService {
public:
    static constexpr int maximumLimit = 500;
    static constexpr int defaultLimit = 40;
    static constexpr int minimumPasswordLength = 8;
    // Characters of a search's text: as long as an entry's title.
    static constexpr int maximumSearchLength = 200;

    StoreService(StoreDatabase& database, QByteArray clientKey, PasswordHashCost hashCost,
                 const StoreLimits& limits = {});
    ~StoreService();
    StoreService(const StoreService&) = delete;
    StoreService& operator=(const StoreService&) = delete;

    // The address clients reach the store at ("https://store.example.org",
    // no trailing slash): the base of every address the store hands out. Set
    // before serving; read by every worker afterwards.
    void setPublicUrl(const QString& url) { m_publicUrl = url; }
    const QString& publicUrl() const { return m_publicUrl; }
    const StoreLimits& limits() const { return m_limits; }
    // Reads of SQLite in WAL mode wait for neither a writer nor the network:
    // the transport may run them on its own threads.
    bool readsNeverWait() const { return m_readsNeverWait; }
    // Threads for sign-ins and sign-ups: one for each that may be blocked
    // hashing or waiting its turn, and a few for the rest.
    int accountThreads() const { return m_signIns.blockedAtMost() + 2; }
    // Where sign-ins and sign-ups run their database steps, waiting for each:
    // the threads that hash passwords hold no database connection of their
    // own, so their number never counts in the database's connections. Set
    // before serving; without it the steps run on the caller's thread. Each
    // step is the turn of the client (StoreRequest::clientAddress) it is for.
    enum class Step { read, write };
    using DatabaseSteps = std::function<void(Step, const QString& client, const std::function<void()>&)>;
    void setDatabaseSteps(DatabaseSteps steps) { m_databaseSteps = std::move(steps); }
    StoreDatabase& database() const { return m_database; }
    // The downloads of documents under way in this process.
    OpenDownloads& openDownloads() { return m_downloads; }
    // This process among those sharing the database: names its lease and its holds.
    const QString& processId() const { return m_processId; }

    StoreReply signUp(const StoreRequest& request);
    StoreReply signIn(const StoreRequest& request);
    StoreReply programs(const StoreRequest& request);
    StoreReply postProgram(const StoreRequest& request);
    StoreReply uploadBinary(const StoreRequest& request);
    StoreReply binaryUrl(const StoreRequest& request);
    StoreReply users(const StoreRequest& request);
    StoreReply recommendations(const StoreRequest& request);
    StoreReply file(const StoreRequest& request);
    StoreReply image(const StoreRequest& request);
    StoreReply snippetPage(const StoreRequest& request);

    // Admin: publishes a document as the account of `email` (created without
    // a usable password when missing). Updates the entry of the document's id
    // when that account owns it.
    StoredProgram importDocument(const QByteArray& document, const QString& email);
    // Admin: recommends an entry with a cover picture; answers the
    // recommendation's id and the cover's image key.
    std::pair<QString, QString> recommend(const QString& programUuid, const QByteArray& cover,
                                          const QString& contentType);

    const StoreAuthorizer& authorizer() const { return m_authorizer; }
    StoreRepository& repository() { return m_repository; }

    // A new entry id in the store's form: a lower-case UUID whose third group starts with 032.
    static QString newProgramUuid();
    // 128 random bits as 32 lower-case hex digits.
    static QString newKey();

private:
    StoredProgram publish(const QString& owner, StoredProgram entry, const std::optional<QString>& requestedUuid);
    void checkEntryLengths(const StoredProgram& entry) const;
    ListingQuery listing(const StoreRequest& request, const QString& uuidKey) const;
    // Refuses (413) when `adding` more bytes would pass the account's storage or upload quota.
    void checkQuotas(const QString& owner, qint64 adding);
    // Refuses (507) when writing `adding` bytes would leave less than the
    // reserve free on the database's disk.
    void checkDiskRoom(qint64 adding) const;
    // Runs `step` through the database steps, its exceptions thrown here.
    void onDatabase(Step kind, const StoreRequest& request, const std::function<void()>& step) const;
    // The key of an entry's current document, for any key it was ever published
    // with; other keys as they are.
    QString currentKey(const QString& downloadKey);

    // A listing's first page (the whole body of its reply) as last built,
    // while the listings are unchanged (checked against the database's count
    // of changes, so several processes sharing one database never serve each
    // other's stale pages).
    // A page's bytes are shared by the cache and the replies that send them.
    using KeptPage = std::shared_ptr<const QByteArray>;
    KeptPage firstPage(const QString& cacheKey, const std::function<QByteArray()>& build);
    // A search's page, kept the same way: the same searches come again and
    // again, and each costs a scan. Bounded in count and bytes, since anyone
    // can ask for any number of different ones.
    KeptPage searchPage(const QString& cacheKey, const std::function<QByteArray()>& build);

    struct CachedPage {
        qint64 version = -1;
        KeptPage json;
    };
    KeptPage keptPage(const QHash<QString, CachedPage>& pages, const QString& cacheKey, qint64 version);

    std::mutex m_pagesMutex;
    QHash<QString, CachedPage> m_pages;
    // First pages being built: requests that find one stale at once wait for
    // that build instead of each building (and holding) a copy of their own.
    QSet<QString> m_pagesBuilding;
    std::condition_variable m_pageBuilt;
    QHash<QString, CachedPage> m_searches;
    qint64 m_searchBytes = 0;

    StoreLimits m_limits;
    StoreDatabase& m_database;
    bool m_readsNeverWait;
    StoreRepository m_repository;
    StoreAuthorizer m_authorizer;
    PasswordHasher m_hasher;
    SignInThrottle m_signIns;
    std::mutex m_publishesMutex;
    WindowCounter m_publishes;
    ByteWindow m_uploads;
    QString m_publicUrl;
    OpenDownloads m_downloads;
    const QString m_processId;
    DatabaseSteps m_databaseSteps;
};

} // namespace quillmarsh
