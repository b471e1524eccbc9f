#include "service/StoreOptions.h"

#include "core/ClientKey.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <functional>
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

// Whole numbers with an optional K or M suffix (1024-based): "16M".
std::size_t parseBytes(const QString& option, const QString& text)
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
    return std::size_t(value * unit);
}

std::chrono::milliseconds parseSeconds(const QString& option, const QString& text)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !(seconds >= 0.01 && seconds <= 86400))
        fail(QStringLiteral("%1 must be a number of seconds, got \"%2\"").arg(option, text));
    return std::chrono::milliseconds(qint64(seconds * 1000));
}

// Answers false for an option that is none of the transport's.
bool parseTransportOption(const QString& option, const std::function<QString()>& value, TransportLimits& limits)
{
    if (option == QLatin1String("--max-header-bytes"))
        limits.headerBytes = parseBytes(option, value());
    else if (option == QLatin1String("--max-body-bytes"))
        limits.bodyBytes = parseBytes(option, value());
    else if (option == QLatin1String("--max-buffered-bytes"))
        limits.bufferedBytes = parseBytes(option, value());
    else if (option == QLatin1String("--idle-timeout"))
        limits.idleTimeout = parseSeconds(option, value());
    else if (option == QLatin1String("--header-timeout"))
        limits.headerTimeout = parseSeconds(option, value());
    else if (option == QLatin1String("--body-timeout"))
        limits.bodyTimeout = parseSeconds(option, value());
    else if (option == QLatin1String("--write-timeout"))
        limits.writeTimeout = parseSeconds(option, value());
    else if (option == QLatin1String("--connections-per-address")) {
        bool ok = false;
        const QString text = value();
        limits.connectionsPerAddress = text.toInt(&ok);
        if (!ok || limits.connectionsPerAddress < 1)
            fail(QStringLiteral("--connections-per-address must be a whole number of at least 1"));
    } else
        return false;
    return true;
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
        } else if (parseTransportOption(arg, value, options.transport)) {
        } else if (arg == QLatin1String("--as"))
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
        "\n"
        "Limits of the transport (sizes take K and M suffixes, times are seconds):\n"
        "  --max-header-bytes N     header block of one request (default 16K)\n"
        "  --max-body-bytes N       body of one request (default 16M)\n"
        "  --max-buffered-bytes N   requests read but not yet answered, over all connections (default 128M)\n"
        "  --idle-timeout S         a keep-alive connection waiting for its next request (default 30)\n"
        "  --header-timeout S       from a request's first byte to the end of its header (default 10)\n"
        "  --body-timeout S         reading one body (default 60)\n"
        "  --write-timeout S        writing one reply (default 60)\n"
        "  --connections-per-address N  open connections of one client address (default 256)\n");
}

} // namespace quillmarsh
