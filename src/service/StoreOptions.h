#pragma once

#include "service/TransportLimits.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <chrono>

namespace quillmarsh {

// How hard a password hash is. `interactive` is the deployment default
// (Argon2id, memory-hard); `minimum` exists for tests on small machines.
enum class PasswordHashCost { interactive, moderate, minimum };

// Bounds on what callers may make the store keep or build. Every one has an
// option; the defaults suit a public store.
struct StoreLimits {
    // Characters of an entry's fields on create and update.
    int titleLength = 200;
    int descriptionLength = 20000;
    int iconLength = 200;
    // Bytes of one listing reply; the page ends early past it.
    qint64 listingBytes = 4 * 1024 * 1024;
    // Password checks at once, and sign-ins waiting for one; more are refused.
    int signInConcurrency = 0; // 0: half the cores, at least 1
    int signInQueue = 32;
    // A sign-in that waited this long is refused instead of hashed: its caller has given up.
    std::chrono::milliseconds signInWait{10000};
    // Sign-in attempts per address, and per address and e-mail address until
    // one succeeds, within the window.
    int signInAttemptsPerAddress = 30;
    int signInAttemptsPerEmail = 10;
    std::chrono::milliseconds signInWindow{300000};
    // Bytes of uploaded documents an account keeps unpublished, and how long they are kept.
    qint64 uploadQuotaBytes = 64 * 1024 * 1024;
    std::chrono::milliseconds unpublishedLifetime{24 * 60 * 60 * 1000};
    // Bytes of chat history kept per conversation and for all conversations.
    qint64 chatHistoryBytes = 256 * 1024;
    qint64 chatHistoryTotalBytes = 64 * 1024 * 1024;
    // Chat conversations kept in all; an owner and a client keep a quarter each.
    int chatConversations = 1000;
    // An e-mail address with the per-email number of failed sign-ins in the
    // window (from any address) is checked at most once per this.
    std::chrono::milliseconds signInSlowdown{1000};
    // Sign-up hashes at once, apart from the sign-ins' checks; more are refused.
    int signUpConcurrency = 0; // 0: a quarter of the cores, at least 1
    // Sign-ups per address within the window.
    int signUpsPerAddress = 10;
    std::chrono::milliseconds signUpWindow{60 * 60 * 1000};
    // Bytes of the documents an account stores, published or not.
    qint64 storageQuotaBytes = 64 * 1024 * 1024;
    // Bytes of replaced versions this process keeps for the downloads of
    // them under way, per downloading network and in all.
    qint64 keptBytesPerNetwork = 64 * 1024 * 1024;
    qint64 keptBytes = 256 * 1024 * 1024;
    // How long a process counts as live for the others sharing its database
    // once it last renewed its lease (about once a second). A replaced version
    // waits for a live process to look past its replacement however long
    // that takes; a process that died holds removals up for this long. A
    // process ends its own downloads of replaced versions once half of it has
    // passed without a renewal, so no process still reads what the others
    // take as the version of a dead one.
    std::chrono::milliseconds processLease{120 * 1000};
    // Bytes of documents one client (an address; IPv6: its /64) uploads within
    // the window, over all the accounts it uses.
    qint64 uploadBytesPerAddress = 256 * 1024 * 1024;
    std::chrono::milliseconds uploadWindow{24 * 60 * 60 * 1000};
    // Free space kept on the disk of the database's files: an upload or a
    // publish that would leave less is refused before it writes.
    qint64 diskReserveBytes = 512 * 1024 * 1024;
    // Entries an account creates or updates within the window.
    int publishesPerAccount = 30;
    std::chrono::milliseconds publishWindow{60 * 60 * 1000};
    // Bytes of chat prompts waiting for the assistant, over all sockets; and
    // of those, what one client key, and one signed-in account, may have waiting (0: a quarter).
    qint64 chatQueueBytes = 32 * 1024 * 1024;
    qint64 chatQueueBytesPerClient = 0;
};

// What the command line of quillmarsh-store asks for.
struct StoreOptions {
    // "serve" (default), "import" or "recommend".
    QString command = QStringLiteral("serve");
    QStringList arguments;

    QHostAddress listenAddress = QHostAddress::LocalHost;
    quint16 listenPort = 8787;
    QString dataDirectory;
    QString databaseUrl;
    // With --database: a folder on the disk of the PostgreSQL cluster's data,
    // when it runs on this machine (its free space is watched).
    QString databaseFolder;
    // A folder for request bodies too large for memory, when neither --data
    // nor --database-folder names one (they go in a sub-folder of it).
    QString spoolFolder;
    QByteArray clientKey;
    bool clientKeyIsDevelopmentKey = false;
    PasswordHashCost hashCost = PasswordHashCost::interactive;
    // The chat-completions endpoint the chat relay forwards prompts to (none: not configured).
    QString assistantUrl;
    QString assistantModel;
    int assistantConcurrency = 2;
    // Threads of the read pool (0: one per core, at least 4).
    int readThreads = 0;
    // The most database connections the process opens (0: one per read and
    // write thread, and the housekeeping's).
    int databaseConnections = 0;
    // The address clients reach the store at, base of every address it hands
    // out (empty: the --listen address).
    QString publicUrl;
    // What callers may make the store keep or build.
    StoreLimits limits;
    // Sizes, time-outs and connection counts of the HTTP and WebSocket transport.
    TransportLimits transport;

    // import: the account the document is published as.
    QString importAs;
    // recommend: the cover picture file.
    QString coverFile;

    // Parses argv (argv[0] included). Throws std::runtime_error with a message
    // for the person at the terminal.
    static StoreOptions parse(const QStringList& arguments);
    static QString usage();
};

} // namespace quillmarsh
