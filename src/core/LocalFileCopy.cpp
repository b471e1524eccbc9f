// The copy of a local file into the cache (CommonUtility::downloadAndSaveFile
// with a file URL as its source).

#include "core/DownloadParts.h"
#include "core/FileDescriptor.h"
#include "core/GraphHead.h"
#include "core/ProcessingInfo.h"
#include "core/SizedFile.h"

#include <QFileInfo>
#include <atomic>

namespace quillmarsh {

namespace {

// A local copy stops between two chunks once cancelled.
class LocalCopyTask final : public DownloadTask {
public:
    void cancel() override { m_cancelled = true; }
    bool cancelled() const { return m_cancelled; }

private:
    std::atomic<bool> m_cancelled{false};
};

constexpr qint64 localChunkBytes = 1 << 20;

// Written through the descriptor, so that a failure says why: the disk can
// fill while the copy runs, whatever room it had before.
void writeAll(QFile& part, const QUrl& to, const char* bytes, qint64 count) {
    if (const int error = FileDescriptor::writeAll(part.handle(), bytes, count))
        throw downloads::writeError(to, FileDescriptor::writeFailure(error));
}

} // namespace

// A file is copied on the calling thread, never on the network thread: the
// other downloads of the application wait there. Its first bytes are judged
// before anything is written into the cache.
void downloads::copyLocalFile(const QUrl& from, const QUrl& to, bool replaceExisting, qint64 largestFile,
                              const CommonUtility::FileHeadCheck& head,
                              const CommonUtility::DownloadProgressCallback& progressCallback,
                              const CommonUtility::DownloadTaskCallback& capturingTask) {
    const QString path = from.toLocalFile();
    // What keeps a file out of the cache is a failure to cache it.
    SizedFile source(path, largestFile, QStringLiteral("the file ") + path, EvaluationError::Case::cachingFailure);
    const qint64 size = source.size();
    downloads::requireRoom(to, size);

    QByteArray buffer(localChunkBytes, Qt::Uninitialized);
    const qint64 headBytes = head ? std::min(size, GraphHead::bytes) : 0;
    source.readExactly(buffer.data(), headBytes);
    if (head) {
        if (headBytes == size)
            source.requireEnd(); // a file of the kernel's that says 0 bytes is not judged as empty
        if (const std::optional<QString> why = head(QByteArrayView(buffer.constData(), headBytes), size))
            throw EvaluationError::cachingFailure(QStringLiteral("cannot copy the file ") + path +
                                                  QStringLiteral(": ") + *why);
    }

    auto task = std::make_shared<LocalCopyTask>();
    if (capturingTask)
        capturingTask(task);
    const std::shared_ptr<QFile> part = openPartFile(to);
    ProgressReport report(from.toString(), progressCallback);
    try {
        writeAll(*part, to, buffer.constData(), headBytes);
        while (source.readSoFar() < size) {
            if (task->cancelled())
                throw EvaluationError::userCancel(QStringLiteral("the copy of ") + path + QStringLiteral(" was stopped"));
            const qint64 count = std::min(localChunkBytes, size - source.readSoFar());
            source.readExactly(buffer.data(), count);
            writeAll(*part, to, buffer.constData(), count);
            report(source.readSoFar(), size);
        }
        source.requireEnd();
        part->close();
        report(size, size);
        moveIntoPlace(part->fileName(), to, replaceExisting);
    } catch (...) {
        part->close();
        part->remove();
        throw;
    }
}

} // namespace quillmarsh
