#include "service/StoreOptions.h"

#include "core/ClientKey.h"
#include "service/ClientIdentity.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>
#include <functional>
#include <limits>
#include <type_traits>
#include <variant>
#include <stdexcept>

namespace quillmarsh {

namespace {

[[noreturn]] void fail(const QString& message)
{
    throw std::runtime_error(message.toStdString());
}

void parseListen(const QString& text, StoreOptions& options)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        fail(QStringLiteral("--listen needs HOST:PORT, got \"%1\"").arg(text));
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    QHostAddress address;
    if (host == QLatin1String("localhost"))
        address = QHostAddress::LocalHost;
    else if (!address.setAddress(host))
        fail(QStringLiteral("--listen: \"%1\" is not an IP address").arg(host));
    if (!ok || port > 65535)
        fail(QStringLiteral("--listen: \"%1\" is not a port").arg(text.mid(colon + 1)));
    options.listenAddress = address;
    options.listenPort = quint16(port);
}

PasswordHashCost parseCost(const QString& text)
{
    if (text == QLatin1String("interactive"))
        return PasswordHashCost::interactive;
    if (text == QLatin1String("moderate"))
        return PasswordHashCost::moderate;
    if (text == QLatin1String("minimum"))
        return PasswordHashCost::minimum;
    fail(QStringLiteral("--hash-cost must be interactive, moderate or minimum"));
}

QString parsePublicUrl(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        fail(QStringLiteral("--public-url must be an http or https address without query, got \"%1\"").arg(text));
    QString normalized = url.toString(QUrl::FullyEncoded);
    while (normalized.endsWith(QLatin1Char('/')))
        normalized.chop(1);
    return normalized;
}

QByteArray readKeyFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read the client key file %1: %2").arg(path, file.errorString()));
    QByteArray key = file.readAll();
    // An editor's trailing newline is not part of the key.
    while (key.endsWith('\n') || key.endsWith('\r'))
        key.chop(1);
    return key;
}

// Whole numbers of at least 1: counts and character lengths.
qint64 wholeNumber(const QString& option, const QString& text, qint64 maximum)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 1)
        fail(QStringLiteral("%1 must be a whole number of at least 1, got \"%2\"").arg(option, text));
    if (value > maximum)
        fail(QStringLiteral("%1 is too large").arg(option));
    return value;
}

// Whole numbers of bytes with an optional K or M suffix (1024-based): "16M".
qint64 parseBytes(const QString& option, const QString& text)
{
    qint64 unit = 1;
    QString digits = text;
    if (digits.endsWith(QLatin1Char('K'), Qt::CaseInsensitive))
        unit = 1024;
    else if (digits.endsWith(QLatin1Char('M'), Qt::CaseInsensitive))
        unit = 1024 * 1024;
    if (unit != 1)
        digits.chop(1);
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    if (!ok || value < 1 || value > (qint64(1) << 40) / unit)
        fail(QStringLiteral("%1 must be a size in bytes (such as 65536, 64K or 16M), got \"%2\"").arg(option, text));
    return value * unit;
}

// Seconds, fractions allowed, from 10 ms to a year.
std::chrono::milliseconds parseSeconds(const QString& option, const QString& text)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !(seconds >= 0.01 && seconds <= 366.0 * 86400))
        fail(QStringLiteral("%1 must be a number of seconds, got \"%2\"").arg(option, text));
    return std::chrono::milliseconds(qint64(seconds * 1000));
}

// Every numeric option: the field it sets, whose type says how its value reads
// (int: a count, qint64 and size_t: bytes, milliseconds: seconds).
using NumericField = std::variant<int*, qint64*, std::size_t*, std::chrono::milliseconds*>;

// Sets the field `option` names; false when it names none.
bool parseNumeric(const QString& option, const std::function<QString()>& value, StoreOptions& options)
{
    StoreLimits& limits = options.limits;
    TransportLimits& transport = options.transport;
    const std::pair<const char*, NumericField> fields[] = {
        {"--assistant-concurrency", &options.assistantConcurrency},
        {"--read-threads", &options.readThreads},
        {"--database-connections", &options.databaseConnections},
        {"--max-title-length", &limits.titleLength},
        {"--max-description-length", &limits.descriptionLength},
        {"--max-icon-length", &limits.iconLength},
        {"--max-listing-bytes", &limits.listingBytes},
        {"--sign-in-concurrency", &limits.signInConcurrency},
        {"--sign-in-queue", &limits.signInQueue},
        {"--sign-in-wait", &limits.signInWait},
        {"--sign-in-attempts-per-address", &limits.signInAttemptsPerAddress},
        {"--sign-in-attempts-per-email", &limits.signInAttemptsPerEmail},
        {"--sign-in-window", &limits.signInWindow},
        {"--upload-quota", &limits.uploadQuotaBytes},
        {"--unpublished-lifetime", &limits.unpublishedLifetime},
        {"--chat-history-bytes", &limits.chatHistoryBytes},
        {"--chat-history-total-bytes", &limits.chatHistoryTotalBytes},
        {"--chat-conversations", &limits.chatConversations},
        {"--chat-queue-bytes", &limits.chatQueueBytes},
        {"--chat-queue-bytes-per-client", &limits.chatQueueBytesPerClient},
        {"--max-header-bytes", &transport.headerBytes},
        {"--max-body-bytes", &transport.bodyBytes},
        {"--idle-timeout", &transport.idleTimeout},
        {"--header-timeout", &transport.headerTimeout},
        {"--body-timeout", &transport.bodyTimeout},
        {"--min-body-rate", &transport.minBodyRate},
        {"--spool-bytes", &transport.spoolBytes},
        {"--spool-bytes-per-client", &transport.spoolBytesPerClient},
        {"--write-timeout", &transport.writeTimeout},
        {"--connections-per-address", &transport.connectionsPerAddress},
        {"--max-connections", &transport.connections},
        {"--sign-in-slowdown", &limits.signInSlowdown},
        {"--sign-up-concurrency", &limits.signUpConcurrency},
        {"--sign-ups-per-address", &limits.signUpsPerAddress},
        {"--sign-up-window", &limits.signUpWindow},
        {"--storage-quota", &limits.storageQuotaBytes},
        {"--kept-bytes-per-network", &limits.keptBytesPerNetwork},
        {"--kept-bytes", &limits.keptBytes},
        {"--process-lease", &limits.processLease},
        {"--publishes-per-account", &limits.publishesPerAccount},
        {"--publish-window", &limits.publishWindow},
        {"--max-small-body-bytes", &transport.smallBodyBytes},
        {"--upload-bytes-per-address", &limits.uploadBytesPerAddress},
        {"--upload-window", &limits.uploadWindow},
        {"--disk-reserve", &limits.diskReserveBytes},
        {"--websocket-receiving-bytes", &transport.webSocketReceivingBytes},
        {"--websocket-receiving-bytes-per-network", &transport.webSocketReceivingBytesPerNetwork},
        {"--websocket-unread-bytes", &transport.webSocketUnreadBytes},
        {"--websocket-unread-bytes-per-network", &transport.webSocketUnreadBytesPerNetwork},
        {"--reply-unread-bytes", &transport.replyUnreadBytes},
        {"--reply-unread-bytes-per-network", &transport.replyUnreadBytesPerNetwork},
    };
    for (const auto& [name, field] : fields) {
        if (option != QLatin1String(name))
            continue;
        const QString text = value();
        std::visit(
            [&](auto* target) {
                using Target = std::remove_pointer_t<decltype(target)>;
                if constexpr (std::is_same_v<Target, int>)
                    *target = int(wholeNumber(option, text, std::numeric_limits<int>::max()));
                else if constexpr (std::is_same_v<Target, std::chrono::milliseconds>)
                    *target = parseSeconds(option, text);
                else
                    *target = Target(parseBytes(option, text));
            },
            field);
        return true;
    }
    return false;
}

} // namespace

StoreOptions StoreOptions::parse(const QStringList& arguments)
{
    StoreOptions options;
    QString keyFile;
    QStringList positional;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        auto value = [&]() -> QString {
            if (i + 1 >= arguments.size())
                fail(QStringLiteral("%1 needs a value").arg(arg));
            return arguments.at(++i);
        };
        if (arg == QLatin1String("--listen"))
            parseListen(value(), options);
        else if (arg == QLatin1String("--data"))
            options.dataDirectory = value();
        else if (arg == QLatin1String("--database"))
            options.databaseUrl = value();
        else if (arg == QLatin1String("--database-folder"))
            options.databaseFolder = value();
        else if (arg == QLatin1String("--spool-folder"))
            options.spoolFolder = value();
        else if (arg == QLatin1String("--client-key-file"))
            keyFile = value();
        else if (arg == QLatin1String("--hash-cost"))
            options.hashCost = parseCost(value());
        else if (arg == QLatin1String("--assistant-url"))
            options.assistantUrl = value();
        else if (arg == QLatin1String("--assistant-model"))
            options.assistantModel = value();
        else if (arg == QLatin1String("--public-url"))
            options.publicUrl = parsePublicUrl(value());
        else if (arg == QLatin1String("--trusted-proxy")) {
            const QString proxy = value();
            if (!TrustedProxies::valid(proxy.toStdString()))
                fail(QStringLiteral("--trusted-proxy must be an IP address or prefix (such as 10.0.0.0/8), got \"%1\"")
                         .arg(proxy));
            options.transport.trustedProxies.push_back(proxy.toStdString());
        } else if (parseNumeric(arg, value, options))
            continue;
        else if (arg == QLatin1String("--as"))
            options.importAs = value();
        else if (arg == QLatin1String("--cover"))
            options.coverFile = value();
        else if (arg == QLatin1String("--help") || arg == QLatin1String("-h"))
            options.command = QStringLiteral("help");
        else if (arg.startsWith(QLatin1String("--")))
            fail(QStringLiteral("unknown option %1").arg(arg));
        else
            positional << arg;
    }
    if (options.command == QLatin1String("help"))
        return options;
    if (!positional.isEmpty())
        options.command = positional.takeFirst();
    options.arguments = positional;

    if (options.command == QLatin1String("import")) {
        if (options.arguments.size() != 1 || options.importAs.isEmpty())
            fail(QStringLiteral("usage: quillmarsh-store import FILE.quillmarsh --as EMAIL"));
    } else if (options.command == QLatin1String("recommend")) {
        if (options.arguments.size() != 1 || options.coverFile.isEmpty())
            fail(QStringLiteral("usage: quillmarsh-store recommend PROGRAM_UUID --cover PICTURE"));
    } else if (options.command == QLatin1String("serve")) {
        if (!options.arguments.isEmpty())
            fail(QStringLiteral("unexpected argument %1").arg(options.arguments.first()));
    } else {
        fail(QStringLiteral("unknown command %1").arg(options.command));
    }

    if (!options.databaseFolder.isEmpty() && options.databaseUrl.isEmpty())
        fail(QStringLiteral("--database-folder goes with --database; SQLite's folder is --data"));

    if (options.readThreads > 256)
        fail(QStringLiteral("--read-threads is too large"));
    // A read thread, a write thread and the housekeeping's.
    if (options.databaseConnections != 0 && options.databaseConnections < 3)
        fail(QStringLiteral("--database-connections needs at least 3"));
    // Renewed about once a second, and given up by the process itself at half.
    if (options.limits.processLease < std::chrono::seconds(4))
        fail(QStringLiteral("--process-lease needs at least 4 seconds"));

    if (options.databaseUrl.isEmpty() && options.dataDirectory.isEmpty()) {
        options.dataDirectory = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                                    .filePath(QStringLiteral("QuillMarsh/store"));
    }

    if (!options.assistantUrl.isEmpty()) {
        const QUrl assistant(options.assistantUrl, QUrl::StrictMode);
        if (!assistant.isValid() || assistant.host().isEmpty()
            || (assistant.scheme() != QLatin1String("http") && assistant.scheme() != QLatin1String("https")))
            fail(QStringLiteral("--assistant-url must be an http or https address, got \"%1\"")
                     .arg(QUrl(options.assistantUrl).toString(QUrl::RemovePassword)));
    }
    options.clientKey = keyFile.isEmpty() ? ClientKey::fromSettings() : readKeyFile(keyFile);
    if (!ClientKey::isValid(options.clientKey))
        fail(QStringLiteral("the client key must be %1 printable ASCII characters").arg(ClientKey::length));
    options.clientKeyIsDevelopmentKey = ClientKey::isDevelopmentKey(options.clientKey);
    return options;
}

QString StoreOptions::usage()
{
    return QStringLiteral(
        "usage:\n"
        "  quillmarsh-store [serve] [--listen HOST:PORT] [--data DIR | --database URL]\n"
        "                   [--client-key-file FILE] [--hash-cost interactive|moderate|minimum]\n"
        "                   [--assistant-url URL [--assistant-model NAME] [--assistant-concurrency N]]\n"
        "                   [--public-url URL] [--trusted-proxy ADDRESS[/BITS]]... [limits]\n"
        "  quillmarsh-store import FILE.quillmarsh --as EMAIL [--data DIR | --database URL]\n"
        "  quillmarsh-store recommend PROGRAM_UUID --cover PICTURE [--data DIR | --database URL]\n"
        "\n"
        "  --listen    address to serve on (default 127.0.0.1:8787; port 0 picks a free port;\n"
        "              the address is printed as the first line of standard output)\n"
        "  --data      folder of the SQLite database (default: the user's QuillMarsh data folder)\n"
        "  --database  postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE[?host=SOCKET_DIR]\n"
        "  --database-folder DIR  with --database: a folder on the disk of the cluster's data, when it runs\n"
        "              on this machine; --disk-reserve is kept free there (without it, not watched)\n"
        "  --spool-folder DIR  request bodies past 64K are written, as they arrive, to the sub-folder\n"
        "              request-bodies of the --data folder, else of --database-folder, else of this one\n"
        "              (default: the system's temporary folder); each process writes to a folder of\n"
        "              its own there, and removes those of processes that have ended\n"
        "  --client-key-file  file holding the 32-character key of signed-out tokens\n"
        "                     (default: QUILLMARSH_CLIENT_KEY, else the development key)\n"
        "  --assistant-url    chat-completions endpoint the chat at /websocket relays prompts to\n"
        "                     (e.g. http://127.0.0.1:8080/v1/chat/completions); without it every\n"
        "                     prompt is answered \"no assistant is configured on this store\"\n"
        "  --assistant-model  the \"model\" sent with each prompt\n"
        "  --assistant-concurrency  prompts relayed at once (default 2); others wait their turn\n"
        "  --read-threads N   threads for reads too slow for the connections' own threads, such as\n"
        "                     searches not kept from before (default: one per core, at least 4; at most 256)\n"
        "  --database-connections N  the most database connections this process opens (at least 3):\n"
        "                     the read and write threads are cut to fit it beside the housekeeping's one\n"
        "                     (default: one per read thread and write thread, and the housekeeping's)\n"
        "  --public-url       the address clients reach the store at (e.g. https://store.example.org);\n"
        "                     every address the store hands out starts with it (default: the --listen address)\n"
        "  --trusted-proxy    a reverse proxy's address or prefix (repeatable): for its connections the\n"
        "                     client is the right-most X-Forwarded-For address that is no trusted proxy,\n"
        "                     and the proxy's connections count only in --max-connections (what each\n"
        "                     request holds counts for its client)\n"
        "\n"
        "limits (sizes in bytes take K and M suffixes, times are seconds; defaults in brackets):\n"
        "  --max-title-length N, --max-description-length N, --max-icon-length N\n"
        "                               characters of an entry's fields [200, 20000, 200]\n"
        "  --max-listing-bytes N        bytes of one listing reply; the page ends early [4M]\n"
        "  --sign-in-concurrency N      password checks at once [half the cores]\n"
        "  --sign-in-queue N            sign-ins waiting for a check, shared equally by networks (IPv4\n"
        "                               address, IPv6 /48), then by their /64s; more are refused [32]\n"
        "  --sign-in-wait S             a sign-in waiting longer is refused [10]\n"
        "  --sign-in-attempts-per-address N, --sign-in-attempts-per-email N\n"
        "                               sign-ins of a network (IPv4 address, IPv6 /48), and failed ones\n"
        "                               of a client (IPv6: /64) for one e-mail, within --sign-in-window S\n"
        "                               [30, 10, 300]\n"
        "  --upload-quota N             bytes of unpublished uploads an account keeps [64M]\n"
        "  --unpublished-lifetime S     unpublished uploads are removed after [86400]\n"
        "  --chat-history-bytes N, --chat-history-total-bytes N\n"
        "                               chat history kept per conversation and in all [256K, 64M]\n"
        "  --chat-conversations N       chat conversations kept in all; an account and a client\n"
        "                               (IPv4 address, IPv6 /48) keep a quarter each [1000]\n"
        "  --chat-queue-bytes N         chat prompts waiting for the assistant, over all sockets [32M]\n"
        "  --chat-queue-bytes-per-client N  of those, what one client (IPv4 address, IPv6 /64) and\n"
        "                               one signed-in account may have waiting [a quarter]\n"
        "  --max-header-bytes N         header block of one request [16K]\n"
        "  --max-body-bytes N           body of one request [16M]\n"
        "  --spool-bytes N, --spool-bytes-per-client N\n"
        "                               disk used by request bodies being read or handled, in all and\n"
        "                               per network (IPv4 address, IPv6 /48) and per account; past it 507,\n"
        "                               and 429 [2048M, 64M]\n"
        "  --idle-timeout S             a keep-alive connection waiting for its next request [30]\n"
        "  --header-timeout S           from a request's first byte to the end of its header [10]\n"
        "  --body-timeout S, --min-body-rate N\n"
        "                               a body must come on by a byte, and by N bytes a second on\n"
        "                               average, within every S; else it is answered 408 [60, 1K]\n"
        "  --write-timeout S            a reply making no progress: each 64 KiB of it goes out within S [60]\n"
        "  --connections-per-address N  open connections of one client address (an IPv6 one: its /64) [256]\n"
        "  --max-connections N          open connections in all [what the descriptor limit leaves past\n"
        "                               the store's own descriptors, shared with the body files of uploads]\n"
        "  --sign-in-slowdown S         an e-mail address with --sign-in-attempts-per-email failed\n"
        "                               sign-ins in the window is checked at most once per S [1]\n"
        "  --sign-up-concurrency N      sign-up hashes at once, apart from sign-ins [a quarter of the cores]\n"
        "  --sign-ups-per-address N     sign-ups of one network (IPv4 address, IPv6 /48) within\n"
        "                               --sign-up-window S [10, 3600]\n"
        "  --storage-quota N            bytes an account stores: documents, published or not [64M]\n"
        "  --kept-bytes-per-network N, --kept-bytes N\n"
        "                               bytes of replaced versions kept for the downloads under way,\n"
        "                               per downloading network and in all (each version once); past\n"
        "                               it, the network or owner keeping most gives way [64M, 256M]\n"
        "  --process-lease S            a process that renewed nothing for S counts as stopped for\n"
        "                               the others on its database; it ends its own downloads of\n"
        "                               replaced versions after half of it [120]\n"
        "  --publishes-per-account N    entries created or updated within --publish-window S [30, 3600]\n"
        "  --max-small-body-bytes N     body of an entry or a POST without one, and at most that of a\n"
        "                               sign-in or sign-up (8K) [256K]\n"
        "  --upload-bytes-per-address N  bytes of documents one network (IPv4 address, IPv6 /48) uploads\n"
        "                               within --upload-window S, over all its accounts [256M, 86400]\n"
        "  --disk-reserve N             free space kept on the database's disk, and on that of request\n"
        "                               bodies; uploads and publishes that would leave less are refused\n"
        "                               with 507 [512M]\n"
        "  --websocket-receiving-bytes N, --websocket-receiving-bytes-per-network N\n"
        "                               memory of chat messages being received (unfinished, or not yet\n"
        "                               handled), in all and per network (IPv4 address, IPv6 /48); past\n"
        "                               it the socket holding most is closed with 1008 [64M, 16M]\n"
        "  --websocket-unread-bytes N, --websocket-unread-bytes-per-network N\n"
        "                               memory of chat replies their clients have not read, in all and\n"
        "                               per network; past it the socket holding most is closed with\n"
        "                               1008 [64M, 16M]\n"
        "  --reply-unread-bytes N, --reply-unread-bytes-per-network N\n"
        "                               memory of HTTP replies larger than a piece (64K) that their\n"
        "                               clients have not read, in all and per network; past it the\n"
        "                               connection holding most is closed, or the reply refused with\n"
        "                               503 [64M, 16M]\n"
        "\n"
        "A connection holds at most about 256K of memory for its request (header buffer, 64K of body;\n"
        "the rest of a body is on disk); documents are checked and stored a few at a time (the write\n"
        "threads: half the cores, at least 2), the others waiting their turn.\n");
}

} // namespace quillmarsh
