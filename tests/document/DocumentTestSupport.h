#pragma once

// Shared fixtures of the document tests: an HTTP peer serving model files, a
// way to run blocking calls off the GUI thread, snippets and ZIP archives.

#include "core/EvaluationError.h"
#include "core/Expression.h"
#include "core/Program.h"
#include "core/RuntimeUtils.h"
#include "support/NamedPipe.h"

#include <QFile>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <atomic>
#include <exception>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zip.h>

namespace quillmarsh::test {

// Runs `fn` on a new thread while the GUI thread keeps serving its events
// (the test peers and the view model live there); rethrows its exception.
// `release`, when given, lets a worker that did not finish in time end.
inline void offGui(const std::function<void()>& fn, int timeoutMs = 60000,
                   const std::function<void()>& release = {}) {
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, timeoutMs);
    if (!finished && release)
        release();
    worker.join(); // a hang fails below, after the worker gave up
    if (!finished)
        ADD_FAILURE() << "worker did not finish in time";
    if (error)
        std::rethrow_exception(error);
}

// The EvaluationError that `fn` throws (fails the test when it throws none).
inline EvaluationError thrownError(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const EvaluationError& e) {
        return e;
    }
    ADD_FAILURE() << "no EvaluationError thrown";
    return EvaluationError::unknownError(QStringLiteral("none thrown"));
}

// Serves files by one-segment path on 127.0.0.1 and counts the requests.
class ModelServer {
public:
    ModelServer() {
        m_server.route(QStringLiteral("/<arg>"), [this](const QString& name) {
            ++m_requests[name];
            const auto it = m_files.constFind(name);
            if (it == m_files.cend())
                return QHttpServerResponse(QByteArray("<html>not found</html>"),
                                           QHttpServerResponder::StatusCode::NotFound);
            return QHttpServerResponse(QByteArray("application/octet-stream"), it->first,
                                       QHttpServerResponder::StatusCode(it->second));
        });
        m_port = m_server.listen(QHostAddress::LocalHost, 0);
    }

    void serve(const QString& name, const QByteArray& body, int status = 200) { m_files[name] = {body, status}; }
    QString url(const QString& name) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(name);
    }
    int requests(const QString& name) const { return m_requests.value(name); }
    int totalRequests() const {
        int total = 0;
        for (int n : m_requests)
            total += n;
        return total;
    }

private:
    QHttpServer m_server;
    quint16 m_port = 0;
    QHash<QString, std::pair<QByteArray, int>> m_files;
    QHash<QString, int> m_requests;
};

// Answers every connection with headers promising `promised` bytes, sends
// `sent` of them and then either drops the connection or keeps it open.
class PartialServer {
public:
    PartialServer(qint64 promised, qint64 sent, bool drop) {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this, promised, sent, drop] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, promised, sent, drop] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              QByteArray::number(promised) + "\r\n\r\n");
                socket->write(QByteArray(sent, 'x'));
                socket->flush();
                if (drop)
                    socket->disconnectFromHost();
            });
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString url(const QString& name = QStringLiteral("m.mlmodel")) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_server.serverPort()).arg(name);
    }

private:
    QTcpServer m_server;
};

inline QString fixturePath(const QString& name) {
    return QString::fromLocal8Bit(qgetenv("QUILLMARSH_FIXTURES")) + QLatin1Char('/') + name;
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

// The local path of a model URL's cache entry.
inline QString cacheEntry(const QString& url) { return QUrl(RuntimeUtils::cachePath(url)).toLocalFile(); }

inline Expression modelBlock(const QString& url, ModelType type = ModelType::imageClassification) {
    Expression e;
    e.type = ASTType::evalCoreMLFunctionCallExpression;
    e.url = url;
    e.modelType = type;
    return e; // no inputs or outputs: any number of them chain and pass the analysis
}

inline Program programOf(const QList<Expression>& statements) {
    Program p;
    p.statements = statements;
    return p;
}

// A first block that makes the analysis fail: it takes a parameter.
inline Expression invalidFirstBlock() {
    Expression e;
    e.type = ASTType::printFunctionCallExpression;
    e.params = {TypeAnnotion(DataType::string)};
    return e;
}

struct ZipEntry {
    QString name;
    QByteArray data;
    enum Kind { file, folder, symlink } kind = file;
    bool deflated = false;
};

// Writes a ZIP archive with libzip; entries are stored uncompressed (unless
// deflated) so that a test can find and damage their bytes.
inline void writeZip(const QString& path, const QList<ZipEntry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const ZipEntry& entry : entries) {
        const QByteArray name = entry.name.toUtf8();
        if (entry.kind == ZipEntry::folder) {
            ASSERT_GE(zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8), 0);
            continue;
        }
        zip_source_t* source = zip_source_buffer(archive, entry.data.constData(), zip_uint64_t(entry.data.size()), 0);
        const zip_int64_t index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0);
        zip_set_file_compression(archive, zip_uint64_t(index), entry.deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        if (entry.kind == ZipEntry::symlink)
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             zip_uint32_t(S_IFLNK | 0777) << 16);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

} // namespace quillmarsh::test

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}
