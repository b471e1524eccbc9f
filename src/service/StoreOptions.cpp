#include "service/StoreOptions.h"

#include "core/ClientKey.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>
#include <functional>
#include <limits>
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

qint64 wholeNumber(const QString& option, const QString& text, qint64 minimum)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < minimum)
        fail(QStringLiteral("%1 must be a whole number of at least %2").arg(option).arg(minimum));
    return value;
}

// Sets the field `arg` names in `table` to the option's value; false when it names none.
template <typename Number, std::size_t size>
bool parseNamed(const QString& arg, const std::function<QString()>& value,
                const std::pair<const char*, Number*> (&table)[size])
{
    for (const auto& [name, field] : table) {
        if (arg != QLatin1String(name))
            continue;
        const qint64 number = wholeNumber(arg, value(), 1);
        if (number > std::numeric_limits<Number>::max())
            fail(QStringLiteral("%1 is too large").arg(arg));
        *field = Number(number);
        return true;
    }
    return false;
}

// The limit options; false when `arg` is none of them.
bool parseLimit(const QString& arg, const std::function<QString()>& value, StoreLimits& limits)
{
    const std::pair<const char*, int*> counts[] = {
        {"--max-title-length", &limits.titleLength},
        {"--max-description-length", &limits.descriptionLength},
        {"--max-icon-length", &limits.iconLength},
        {"--sign-in-concurrency", &limits.signInConcurrency},
        {"--sign-in-queue", &limits.signInQueue},
        {"--sign-in-wait", &limits.signInWaitSeconds},
        {"--sign-in-attempts-per-address", &limits.signInAttemptsPerAddress},
        {"--sign-in-attempts-per-email", &limits.signInAttemptsPerEmail},
        {"--sign-in-window", &limits.signInWindowSeconds},
        {"--unpublished-lifetime", &limits.unpublishedLifetimeSeconds},
    };
    const std::pair<const char*, qint64*> sizes[] = {
        {"--max-listing-bytes", &limits.listingBytes},
        {"--upload-quota", &limits.uploadQuotaBytes},
        {"--chat-history-bytes", &limits.chatHistoryBytes},
        {"--chat-history-total-bytes", &limits.chatHistoryTotalBytes},
    };
    return parseNamed(arg, value, counts) || parseNamed(arg, value, sizes);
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
        else if (arg == QLatin1String("--client-key-file"))
            keyFile = value();
        else if (arg == QLatin1String("--hash-cost"))
            options.hashCost = parseCost(value());
        else if (arg == QLatin1String("--assistant-url"))
            options.assistantUrl = value();
        else if (arg == QLatin1String("--assistant-model"))
            options.assistantModel = value();
        else if (arg == QLatin1String("--assistant-concurrency")) {
            bool ok = false;
            const QString text = value();
            options.assistantConcurrency = text.toInt(&ok);
            if (!ok || options.assistantConcurrency < 1)
                fail(QStringLiteral("--assistant-concurrency must be a whole number of at least 1"));
        } else if (arg == QLatin1String("--public-url"))
            options.publicUrl = parsePublicUrl(value());
        else if (parseLimit(arg, value, options.limits))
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

    if (options.databaseUrl.isEmpty() && options.dataDirectory.isEmpty()) {
        options.dataDirectory = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                                    .filePath(QStringLiteral("QuillMarsh/store"));
    }

    if (!options.assistantUrl.isEmpty()) {
        const QUrl assistant(options.assistantUrl, QUrl::StrictMode);
        if (!assistant.isValid() || assistant.host().isEmpty()
            || (assistant.scheme() != QLatin1String("http") && assistant.scheme() != QLatin1String("https")))
            fail(QStringLiteral("--assistant-url must be an http or https address, got \"%1\"").arg(options.assistantUrl));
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
        "                   [--public-url URL] [limits]\n"
        "  quillmarsh-store import FILE.quillmarsh --as EMAIL [--data DIR | --database URL]\n"
        "  quillmarsh-store recommend PROGRAM_UUID --cover PICTURE [--data DIR | --database URL]\n"
        "\n"
        "  --listen    address to serve on (default 127.0.0.1:8787; port 0 picks a free port;\n"
        "              the address is printed as the first line of standard output)\n"
        "  --data      folder of the SQLite database (default: the user's QuillMarsh data folder)\n"
        "  --database  postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE[?host=SOCKET_DIR]\n"
        "  --client-key-file  file holding the 32-character key of signed-out tokens\n"
        "                     (default: QUILLMARSH_CLIENT_KEY, else the development key)\n"
        "  --assistant-url    chat-completions endpoint the chat at /websocket relays prompts to\n"
        "                     (e.g. http://127.0.0.1:8080/v1/chat/completions); without it every\n"
        "                     prompt is answered \"no assistant is configured on this store\"\n"
        "  --assistant-model  the \"model\" sent with each prompt\n"
        "  --assistant-concurrency  prompts relayed at once (default 2); others wait their turn\n"
        "  --public-url       the address clients reach the store at (e.g. https://store.example.org);\n"
        "                     every address the store hands out starts with it (default: the --listen address)\n"
        "\n"
        "limits (defaults in brackets):\n"
        "  --max-title-length N, --max-description-length N, --max-icon-length N\n"
        "                     characters of an entry's fields [200, 20000, 200]\n"
        "  --max-listing-bytes N        bytes of one listing reply; the page ends early [4194304]\n"
        "  --sign-in-concurrency N      password checks at once [half the cores]\n"
        "  --sign-in-queue N            sign-ins waiting for a check; more are refused [32]\n"
        "  --sign-in-wait SECONDS       a sign-in waiting longer is refused [10]\n"
        "  --sign-in-attempts-per-address N, --sign-in-attempts-per-email N\n"
        "                               sign-ins within --sign-in-window SECONDS [30, 10, 300]\n"
        "  --upload-quota BYTES         unpublished uploads an account keeps [67108864]\n"
        "  --unpublished-lifetime SECONDS  unpublished uploads are removed after [86400]\n"
        "  --chat-history-bytes N, --chat-history-total-bytes N\n"
        "                               chat history kept per conversation and in all [262144, 67108864]\n");
}

} // namespace quillmarsh
