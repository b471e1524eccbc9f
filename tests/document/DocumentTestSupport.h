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
#include <chrono>
#include <functional>
#include <exception>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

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
            if (++m_requests[name] == 1 && m_holdFirst)
                while (!m_holdFirst(name))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
    // The first request for each name is answered only once `ready` says so;
    // the server, and the thread it answers on, waits meanwhile.
    void holdFirstUntil(std::function<bool(const QString& name)> ready) { m_holdFirst = std::move(ready); }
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
    std::function<bool(const QString&)> m_holdFirst;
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

// Answers every connection with a body of `total` bytes of `fill` that declares no
// length (it ends when the connection closes), sent as fast as the client
// takes it; remembers how much it had sent when the client went away.
class UnboundedServer {
public:
    explicit UnboundedServer(qint64 total, char fill = 'x') {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this, total, fill] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            auto sent = std::make_shared<qint64>(0);
            const auto pump = [this, socket, sent, total, fill] {
                const QByteArray chunk(64 << 10, fill);
                while (*sent < total && socket->bytesToWrite() < (256 << 10) &&
                       socket->state() == QAbstractSocket::ConnectedState) {
                    socket->write(chunk);
                    *sent += chunk.size();
                }
                if (*sent >= total && socket->bytesToWrite() == 0) {
                    m_sentAtClose = *sent;
                    socket->disconnectFromHost();
                }
            };
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, pump] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
                pump();
            });
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, pump);
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket, sent] {
                if (m_sentAtClose < 0)
                    m_sentAtClose = *sent;
                socket->deleteLater();
            });
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString url(const QString& name = QStringLiteral("m.onnx")) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_server.serverPort()).arg(name);
    }
    // -1 until the connection closed (GUI thread).
    qint64 sentAtClose() const { return m_sentAtClose; }

private:
    QTcpServer m_server;
    qint64 m_sentAtClose = -1;
};

// Answers each request with the raw bytes `answer` gives for its first line
// and headers (nothing: the connection stays silent), then closes; keeps what
// each request sent.
class RawHttpServer {
public:
    explicit RawHttpServer(std::function<QByteArray(const QByteArray& request)> answer) {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this, answer] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            auto received = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received, answer] {
                *received += socket->readAll();
                if (!received->contains("\r\n\r\n"))
                    return;
                m_requests << *received;
                const QByteArray response = answer(*received);
                received->clear();
                if (response.isEmpty())
                    return;
                socket->write(response);
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }
    QList<QByteArray> requests() const { return m_requests; }

private:
    QTcpServer m_server;
    QList<QByteArray> m_requests;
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
// A file URL as a chooser gives it: percent-encoded.
inline QString fileUrl(const QString& path) { return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded); }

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

// An archive entry written by hand, so that its headers can say what its data
// is not: libzip writes only true sizes. `declared` is the unpacked size both
// headers give.
struct RawZipEntry {
    QString name;
    QByteArray data; // as stored: raw deflate when `deflated`
    qint64 declared = 0;
    quint32 crc = 0; // of the unpacked bytes
    bool deflated = false;
    QByteArray localExtra; // extra fields of the local header alone
};

inline RawZipEntry storedRawEntry(const QString& name, const QByteArray& data, qint64 declared) {
    return {name, data, declared, quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size()))),
            false, {}};
}

// `mebibytes` MiB of zeros in about a KiB each, made without holding them:
// after a full flush deflate starts afresh, so every MiB compresses to the
// same block.
inline RawZipEntry deflatedZeros(const QString& name, qint64 mebibytes) {
    const QByteArray zeros(1 << 20, '\0');
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    QByteArray block(1 << 16, Qt::Uninitialized), tail(64, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
    stream.avail_in = uInt(zeros.size());
    stream.next_out = reinterpret_cast<Bytef*>(block.data());
    stream.avail_out = uInt(block.size());
    EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
    block.truncate(block.size() - qsizetype(stream.avail_out));
    stream.next_out = reinterpret_cast<Bytef*>(tail.data());
    stream.avail_out = uInt(tail.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    tail.truncate(tail.size() - qsizetype(stream.avail_out));
    deflateEnd(&stream);
    const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.constData()), uInt(zeros.size()));
    uLong crc = 0;
    for (qint64 i = 0; i < mebibytes; ++i)
        crc = crc32_combine(crc, blockCrc, z_off_t(zeros.size()));
    return {name, block.repeated(mebibytes) + tail, mebibytes << 20, quint32(crc), true, {}};
}

// Writes the entries as a ZIP archive; sizes past 4 GiB go in ZIP64 fields.
inline void writeRawZip(const QString& path, const QList<RawZipEntry>& entries) {
    const auto put = [](QByteArray& to, quint64 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            to.append(char((value >> (8 * i)) & 0xff));
    };
    QByteArray archive, directory;
    for (const RawZipEntry& e : entries) {
        const QByteArray name = e.name.toUtf8();
        const bool zip64 = e.declared >= 0xffffffffLL;
        QByteArray extra;
        if (zip64) {
            put(extra, 0x0001, 2);
            put(extra, 16, 2);
            put(extra, quint64(e.declared), 8);
            put(extra, quint64(e.data.size()), 8);
        }
        const auto common = [&](QByteArray& to, qsizetype extraBytes) {
            put(to, zip64 ? 45 : 20, 2); // version needed
            put(to, 0, 2);               // flags
            put(to, e.deflated ? 8 : 0, 2);
            put(to, 0, 2); // time
            put(to, 0x21, 2); // 1980-01-01
            put(to, e.crc, 4);
            put(to, zip64 ? 0xffffffffULL : quint64(e.data.size()), 4);
            put(to, zip64 ? 0xffffffffULL : quint64(e.declared), 4);
            put(to, quint64(name.size()), 2);
            put(to, quint64(extraBytes), 2);
        };
        const qint64 offset = archive.size();
        put(archive, 0x04034b50, 4);
        common(archive, extra.size() + e.localExtra.size());
        archive += name + extra + e.localExtra;
        archive += e.data;
        put(directory, 0x02014b50, 4);
        put(directory, 0x031e, 2); // made by: Unix
        common(directory, extra.size());
        put(directory, 0, 2); // comment
        put(directory, 0, 2); // disk
        put(directory, 0, 2); // internal attributes
        put(directory, quint64(0100644) << 16, 4);
        put(directory, quint64(offset), 4);
        directory += name + extra;
    }
    const qint64 directoryOffset = archive.size();
    archive += directory;
    put(archive, 0x06054b50, 4);
    put(archive, 0, 4); // disks
    put(archive, quint64(entries.size()), 2);
    put(archive, quint64(entries.size()), 2);
    put(archive, quint64(directory.size()), 4);
    put(archive, quint64(directoryOffset), 4);
    put(archive, 0, 2); // comment
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(archive), archive.size());
}

} // namespace quillmarsh::test

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}
