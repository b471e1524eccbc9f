#pragma once

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

namespace quillmarsh::bench {

// python3's http.server serving `folder` on 127.0.0.1 in a process of its
// own; answers "http://127.0.0.1:<port>/" once it has announced its port, or
// empty when it did not start.
inline QString startHttpServer(QProcess& server, const QString& folder) {
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("0"),
                  QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), folder});
    QByteArray output;
    const QRegularExpression port(QStringLiteral("port (\\d+)"));
    while (server.waitForReadyRead(10000)) {
        output += server.readAll();
        const auto match = port.match(QString::fromUtf8(output));
        if (match.hasMatch())
            return QStringLiteral("http://127.0.0.1:%1/").arg(match.captured(1));
    }
    return QString();
}

} // namespace quillmarsh::bench
