#include "online/StoreProgramClient.h"

#include "core/EvaluationError.h"
#include "core/Logger.h"
#include "core/Program.h"
#include "core/ProgramJsonReader.h"
#include "core/StandardOutput.h"
#include "document/ProgramViewModel.h"
#include "online/AuthenticationViewModel.h"
#include "online/FutureCallbacks.h"
#include "online/OnlineSettings.h"
#include "online/QuillMarshAuthError.h"
#include "online/RequestRoutines.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>

namespace quillmarsh {

namespace {
using Entry = std::pair<QString, QString>;

const Logger& clientLogger() {
    static const Logger log(QStringLiteral("Authentication"));
    return log;
}

// Leaves room for the temporary file's suffix within the usual 255-byte limit.
constexpr qsizetype kMaxFileNameBytes = 200;

EvaluationError creatingProgramError(const QString& detail) {
    return EvaluationError::unknownError(QStringLiteral("error when creating program: ") + detail);
}

// A downloaded document on its way to its file. The bytes are also gathered
// in memory, so that checking the document needs no second read of the file.
// They are gathered as they arrive, while the transfer waits on the network,
// rather than joined once it has ended, and no more of them than a document
// may have: a body that announces or brings more is refused then.
class ReceivedBody {
public:
    // False once the reply announced or brought more than a document may have.
    bool fits(const QNetworkReply& reply) const {
        return reply.header(QNetworkRequest::ContentLengthHeader).toLongLong() <= kMaxBytes &&
               m_size + reply.bytesAvailable() <= kMaxBytes;
    }

    // Moves what the reply holds now into the file; false when a write fails.
    bool takeFrom(QNetworkReply& reply, QFile& file) {
        return CommonUtility::writeAvailable(reply, file, [this, &reply](const QByteArray& chunk) {
            m_size += chunk.size();
            if (m_kept.isNull()) {
                // Room for the announced length and the reader's padding, so
                // that neither growing nor parsing copies the bytes again.
                const qint64 announced = reply.header(QNetworkRequest::ContentLengthHeader).toLongLong();
                m_kept.reserve(std::clamp(announced, m_size, kMaxBytes) + ProgramJsonReader::kPadding);
            }
            m_kept.append(chunk);
        });
    }

    // The whole body, with room after it for the document reader to parse in place.
    QByteArray contents() {
        if (m_kept.capacity() - m_kept.size() < ProgramJsonReader::kPadding)
            m_kept.reserve(m_kept.size() + ProgramJsonReader::kPadding);
        return std::exchange(m_kept, QByteArray());
    }

    static QString tooLarge() {
        return QStringLiteral("the document is larger than %1 MiB").arg(kMaxBytes >> 20);
    }

private:
    static constexpr qint64 kMaxBytes = ReplyBytes::document;
    QByteArray m_kept;
    qint64 m_size = 0;
};

QString truncatedToBytes(QString text, qsizetype maxBytes) {
    while (text.toUtf8().size() > maxBytes) {
        text.chop(1);
        if (!text.isEmpty() && text.back().isHighSurrogate())
            text.chop(1);
    }
    return text;
}

// The mode a file created now gets: 0666 less the process's umask. The mask is
// read from /proc, because umask() can only be read by setting it, which would
// change it for every thread for a moment.
mode_t newFileMode() {
    mode_t mask = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint parsed = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    mask = static_cast<mode_t>(parsed & 0777);
                break;
            }
        }
    }
    return 0666 & ~mask;
}

// Renames without ever replacing what `to` names. false with errno EEXIST
// when something is there.
bool renameWithoutReplacing(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    // A file system that cannot refuse the replacement itself (some network
    // ones): checked first, which leaves a moment for a file to appear.
    struct stat existing {};
    if (::lstat(target.constData(), &existing) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(source.constData(), target.constData()) == 0;
}

// True when `path` is a regular file holding exactly `bytes`.
bool holdsBytes(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != bytes.size())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 chunkSize = 1 << 20;
    for (qint64 offset = 0; offset < bytes.size(); offset += chunkSize) {
        const QByteArray chunk = file.read(chunkSize);
        if (chunk.isEmpty() || chunk.size() > bytes.size() - offset ||
            std::memcmp(bytes.constData() + offset, chunk.constData(), size_t(chunk.size())) != 0)
            return false;
    }
    return true;
}

// The name of the n-th copy: "Name.ext", "Name 2.ext", "Name 3.ext", ...
QString copyName(const QString& path, int n) {
    if (n == 1)
        return path;
    const QFileInfo info(path);
    const QString suffix = info.suffix();
    return info.dir().filePath(info.completeBaseName() + QLatin1Char(' ') + QString::number(n) +
                               (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix));
}

// Puts the downloaded file under its name, or, when a different document
// already has that name, beside it under the first free numbered one: a
// download never takes the place of someone's work. A copy with the same
// bytes is replaced. Answers the failure, empty on success.
QString placeDownload(const QString& temporary, const QString& destination, const QByteArray& bytes) {
    // Past this many copies of one name something else is wrong.
    constexpr int maxCopies = 1000;
    for (int n = 1; n <= maxCopies; ++n) {
        const QString candidate = copyName(destination, n);
        if (renameWithoutReplacing(temporary, candidate))
            return QString();
        if (errno != EEXIST)
            return QStringLiteral("cannot move the file to: ") + candidate;
        if (holdsBytes(candidate, bytes)) {
            std::error_code error;
            std::filesystem::rename(QFile::encodeName(temporary).toStdString(),
                                    QFile::encodeName(candidate).toStdString(), error);
            return error ? QStringLiteral("cannot move the file to: ") + candidate : QString();
        }
    }
    return QStringLiteral("no free name for the file beside: ") + destination;
}

} // namespace

StoreProgramClient::StoreProgramClient(QObject* parent)
    : QObject(parent), m_authenticationViewModel(&AuthenticationViewModel::shared()) {}

StoreProgramClient::~StoreProgramClient() = default;

StoreProgramClient& StoreProgramClient::shared() {
    Q_ASSERT(QThread::currentThread() == qApp->thread());
    static auto* instance = new StoreProgramClient(qApp);
    return *instance;
}

QString StoreProgramClient::documentsFolder() const {
    if (!m_documentsFolder.isEmpty())
        return m_documentsFolder;
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

void StoreProgramClient::setIsLoading(bool isLoading) {
    if (m_isLoading == isLoading)
        return;
    m_isLoading = isLoading;
    emit isLoadingChanged();
}

void StoreProgramClient::setProgress(const CommonUtility::DownloadProgress& progress) {
    m_progress = progress;
    emit progressChanged();
}

void StoreProgramClient::claim() {
    // Tested and set in one go on the GUI thread, so two quick calls never both run.
    if (m_isLoading)
        throw EvaluationError::unknownError(QStringLiteral("There is another upload task"));
    setIsLoading(true);
}

bool StoreProgramClient::isStoreId(const QString& id) {
    // The store issues UUID texts whose third group is "032" and one digit;
    // a third group of "032" and three digits is accepted as well.
    static const QRegularExpression storeId(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-032(?:[0-9a-f]|[0-9a-f]{3})-[0-9a-f]{4}-[0-9a-f]{12}"));
    return storeId.match(id).hasMatch();
}

QString StoreProgramClient::sanitizedFileName(const QString& fileName) {
    QString name = fileName;
    name.remove('/').remove('\\').remove(QChar(0));
    while (name.startsWith('.'))
        name.remove(0, 1);
    if (name.toUtf8().size() <= kMaxFileNameBytes)
        return name;
    // Keep the extension; shorten the part before it.
    const qsizetype dot = name.lastIndexOf('.');
    const QString suffix = dot > 0 && name.size() - dot <= 32 ? name.mid(dot) : QString();
    return truncatedToBytes(name.left(name.size() - suffix.size()), kMaxFileNameBytes - suffix.toUtf8().size()) +
           suffix;
}

// --- publishing ---------------------------------------------------------------

QFuture<Entry> StoreProgramClient::upload(const ProgramViewModel& document) {
    try {
        claim();
    } catch (...) {
        return failedFuture<Entry>(std::current_exception());
    }
    SharedPromise<Entry> promise;
    auto fail = [this, promise](std::exception_ptr error) {
        setIsLoading(false);
        promise.reject(error);
    };
    try {
        const Program program = document.program();
        const auto session = m_authenticationViewModel->session();
        if (!session)
            throw QuillMarshAuthError::notAuthorized(QStringLiteral("Cannot find user information, please try to login"));
        QNetworkRequest request(
            RequestRoutines::parseUrl(OnlineSettings::restBaseUrl() + QStringLiteral("/rest/programBinary")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        request.setRawHeader("Authorization", session->token.toUtf8());
        // The bytes a save of the document writes.
        const QByteArray body = document.encodeProgram();
        onFinished(
            RequestRoutines::send(request, "POST", body, OnlineSettings::transferTimeoutMs(), ReplyBytes::record), this,
            [this, program, promise, fail](const HttpAnswer& answer) {
                StandardOutput::printLine(RequestRoutines::printableBody(answer.body));
                const auto reply = QuillMarshUploadProgramResponsePayload::fromJson(RequestRoutines::storeJson(answer));
                if (reply.code == 200 && !reply.data)
                    throw creatingProgramError(QStringLiteral("downloadKey is missing"));
                if (reply.code == kSessionRejectedCode)
                    AuthenticationViewModel::shared().signOut();
                if (reply.code != 200)
                    throw creatingProgramError(reply.errorMessage());
                onFinished(
                    createEntry(program, reply.data->downloadKey), this,
                    [this, promise](const Entry& entry) {
                        setIsLoading(false);
                        promise.resolve(entry);
                    },
                    fail);
            },
            fail);
    } catch (...) {
        fail(std::current_exception());
    }
    return promise.future();
}

QFuture<Entry> StoreProgramClient::createEntry(const Program& program, const QString& downloadKey) {
    QuillMarshProgramPostPaylaod payload{program.title, program.description, program.icon, downloadKey, std::nullopt};
    if (isStoreId(program.id))
        payload.programUuid = program.id;
    return RequestRoutines::sendJSON<QuillMarshProgramPostResponsePaylaod>(
               OnlineSettings::restBaseUrl() + QStringLiteral("/rest/program"), QStringLiteral("POST"),
               std::optional(payload), QStringLiteral("application/json"))
        .then([](const QuillMarshProgramPostResponsePaylaod& reply) {
            if (reply.code != 200)
                throw creatingProgramError(reply.errorMessage());
            if (!reply.data)
                throw creatingProgramError(QStringLiteral("cannot find programUuid"));
            return Entry{reply.data->programUuid, reply.data->programDownloadKey};
        });
}

// --- downloading ----------------------------------------------------------------

QFuture<void> StoreProgramClient::download(const QString& downloadKey, const QString& fileName) {
    try {
        claim();
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    SharedPromise<void> started;
    auto fail = [this, started](std::exception_ptr error) {
        setIsLoading(false);
        started.reject(error);
    };
    try {
        const QString name = sanitizedFileName(fileName);
        if (name.isEmpty())
            throw EvaluationError::unknownError(QStringLiteral("cannot save a download as: ") + fileName);
        const QDir folder(documentsFolder());
        if (!folder.mkpath(QStringLiteral(".")))
            throw EvaluationError::cachingFailure(QStringLiteral("cannot create the folder: ") + folder.absolutePath());
        const QString destination = folder.absoluteFilePath(name);
        const QString url = OnlineSettings::restBaseUrl() + QStringLiteral("/rest/programBinary?downloadKey=") +
                            QString::fromLatin1(QUrl::toPercentEncoding(downloadKey));
        onFinished(
            RequestRoutines::getJSON<QuillMarshGetDownlaodProgramUrlResponsePayload>(url, QStringLiteral("GET")), this,
            [this, started, destination, downloadKey](const QuillMarshGetDownlaodProgramUrlResponsePayload& reply) {
                if (reply.code != 200)
                    throw creatingProgramError(reply.errorMessage());
                const QUrl source = reply.data ? QUrl(reply.data->downloadUrl, QUrl::StrictMode) : QUrl();
                if (!source.isValid() || source.isRelative())
                    throw creatingProgramError(QStringLiteral("downloadUrl is missing"));
                const QString scheme = source.scheme().toLower();
                if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
                    throw creatingProgramError(QStringLiteral("downloadUrl is not an http or https address"));
                StandardOutput::printLine(QStringLiteral("downloading: ") + reply.data->downloadUrl);
                startTransfer(source, destination, downloadKey);
                started.resolve();
            },
            fail);
    } catch (...) {
        fail(std::current_exception());
    }
    return started.future();
}

void StoreProgramClient::startTransfer(const QUrl& source, const QString& destination,
                                                const QString& downloadKey) {
    const QFileInfo target(destination);
    // Beside the destination, so that the final rename stays on one file system.
    auto temporary = std::make_shared<QTemporaryFile>(target.absolutePath() + QStringLiteral("/.") +
                                                      target.fileName() + QStringLiteral(".XXXXXX.part"));
    if (!temporary->open())
        throw EvaluationError::cachingFailure(QStringLiteral("cannot write file to: ") + target.absolutePath());

    QNetworkRequest request(source);
    request.setTransferTimeout(OnlineSettings::transferTimeoutMs());
    QNetworkReply* reply = RequestRoutines::networkManager().get(request);
    // Destroying the model aborts its transfer.
    reply->setParent(this);
    // While this thread is busy the socket fills no more than this, so that a
    // fast server cannot pile a body past the bound into the reply unread.
    reply->setReadBufferSize(1 << 20);

    auto failure = std::make_shared<QString>();
    auto body = std::make_shared<ReceivedBody>();
    const auto take = [reply, temporary, failure, body] {
        if (!failure->isEmpty())
            return;
        if (!body->fits(*reply))
            *failure = ReceivedBody::tooLarge();
        else if (!body->takeFrom(*reply, *temporary))
            *failure = QStringLiteral("cannot write file to: ") + temporary->fileName();
        if (!failure->isEmpty())
            reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, take);
    connect(reply, &QNetworkReply::readyRead, this, take);
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        setProgress({received, total > 0 ? total : -1});
        StandardOutput::printLine(QStringLiteral("download progress: ") + m_progress.description());
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, temporary, failure, body, destination, downloadKey, take] {
        reply->deleteLater();
        take();
        QString reason = *failure;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // An answer that is no document says which: "the server answered 404 Not Found".
        if (reason.isEmpty() && status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
            reason = QStringLiteral("the server answered ") +
                     RequestRoutines::statusInWords(
                         status.toInt(), reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        if (reason.isEmpty() && reply->error() != QNetworkReply::NoError)
            reason = reply->error() == QNetworkReply::OperationCanceledError ? QStringLiteral("The request timed out.")
                                                                             : reply->errorString();
        if (reason.isEmpty() && !status.isValid())
            reason = QStringLiteral("the server gave no HTTP answer");
        if (reason.isEmpty() && !temporary->flush())
            reason = QStringLiteral("cannot write file to: ") + temporary->fileName();
        QByteArray bytes;
        if (reason.isEmpty()) {
            bytes = body->contents();
            try {
                Program::fromData(bytes);
            } catch (const std::exception& error) {
                reason = QStringLiteral("not a snippet document: ") + QString::fromUtf8(error.what());
            }
        }
        // The temporary file is private; the document gets the mode of any new file.
        if (reason.isEmpty() && ::fchmod(temporary->handle(), newFileMode()) != 0)
            reason = QStringLiteral("cannot write file to: ") + destination;
        if (reason.isEmpty()) {
            temporary->close();
            reason = placeDownload(temporary->fileName(), destination, bytes);
            if (reason.isEmpty())
                temporary->setAutoRemove(false);
        }
        if (!reason.isEmpty()) {
            clientLogger().error(QStringLiteral("failed to download for: %1: %2").arg(downloadKey, reason),
                           {{"showInConsole", "true"}});
            emit downloadFailed(reason);
            setIsLoading(false);
            return;
        }
        const QUrl folder = QUrl::fromLocalFile(QFileInfo(destination).absolutePath());
        StandardOutput::printLine(QStringLiteral("opening: ") + folder.toString());
        if (m_folderOpener)
            m_folderOpener(folder);
        else
            QDesktopServices::openUrl(folder);
        setIsLoading(false);
    });
}

// --- profiles -------------------------------------------------------------------

QFuture<QuillMarshUserPostResponseDataPayload> StoreProgramClient::fetchUserProfile(const QString& localId) {
    const QString url = OnlineSettings::restBaseUrl() + QStringLiteral("/rest/user?localId=") +
                        QString::fromLatin1(QUrl::toPercentEncoding(localId));
    return RequestRoutines::getJSON<QuillMarshUserPostResponsePayload>(url, QStringLiteral("GET"))
        .then([localId](const QuillMarshUserPostResponsePayload& reply) {
            if (reply.code != 200)
                throw EvaluationError::unknownError(QStringLiteral("error when getting user profile: ") +
                                                    reply.errorMessage());
            if (!reply.data || reply.data->isEmpty())
                throw EvaluationError::unknownError(
                    QStringLiteral("error when getting user profile: cannot find user ") + localId);
            return reply.data->first();
        });
}

} // namespace quillmarsh
