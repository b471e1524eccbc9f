#pragma once

#include "service/TransportLimits.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace quillmarsh {

// How hard a password hash is. `interactive` is the deployment default
// (Argon2id, memory-hard); `minimum` exists for tests on small machines.
enum class PasswordHashCost { interactive, moderate, minimum };

// What the command line of quillmarsh-store asks for.
struct StoreOptions {
    // "serve" (default), "import" or "recommend".
    QString command = QStringLiteral("serve");
    QStringList arguments;

    QHostAddress listenAddress = QHostAddress::LocalHost;
    quint16 listenPort = 8787;
    QString dataDirectory;
    QString databaseUrl;
    QByteArray clientKey;
    bool clientKeyIsDevelopmentKey = false;
    PasswordHashCost hashCost = PasswordHashCost::interactive;
    // The chat-completions endpoint the chat relay forwards prompts to (none: not configured).
    QString assistantUrl;
    QString assistantModel;
    int assistantConcurrency = 2;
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
