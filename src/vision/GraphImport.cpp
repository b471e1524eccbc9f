#include "vision/GraphImport.h"

#include "core/CommonUtility.h"
#include "core/EvaluationError.h"
#include "vision/ModelReader.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <optional>
#include <unistd.h>

namespace quillmarsh {

GraphImport::PrivateCopy::PrivateCopy(QByteArray bytes) : m_size(bytes.size()) {
    QString folder;
    try {
        folder = CommonUtility::cacheDirectory().toLocalFile();
    } catch (const EvaluationError&) {
        folder = QDir::tempPath();
    }
    QDir().mkpath(folder);
    m_fd = FileDescriptor(::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    for (qsizetype written = 0; m_fd.get() >= 0 && written < bytes.size();) {
        const ssize_t wrote = ::write(m_fd.get(), bytes.constData() + written, size_t(bytes.size() - written));
        if (wrote > 0)
            written += wrote;
        else if (wrote == 0 || errno != EINTR)
            m_fd.close();
    }
    if (m_fd.get() < 0)
        m_bytes = std::move(bytes);
}

std::string GraphImport::PrivateCopy::path() const {
    return m_fd.get() < 0 ? std::string() : "/proc/self/fd/" + std::to_string(m_fd.get());
}

QByteArray GraphImport::PrivateCopy::bytes() const {
    if (m_fd.get() < 0)
        return m_bytes;
    QByteArray bytes(m_size, Qt::Uninitialized);
    // At its own offset: copies are read from several threads.
    if (const int error = FileDescriptor::readAllAt(m_fd.get(), bytes.data(), bytes.size(), 0))
        throw EvaluationError::unknownError(QStringLiteral("cannot read the model's graph again: ") +
                                            QString::fromLocal8Bit(::strerror(error)));
    return bytes;
}

// Imported from the private copy's path, so that the importer's own copy of
// the graph is the only one held while it builds the constants.
cv::dnn::Net GraphImport::importGraph(const PrivateCopy& graph) {
    const std::string path = graph.path();
    if (!path.empty())
        return cv::dnn::readNetFromONNX(path);
    const QByteArray bytes = graph.bytes();
    return cv::dnn::readNetFromONNX(bytes.constData(), size_t(bytes.size()));
}

GraphImport::Imported GraphImport::checkAndImport(const QString& context, QByteArray& bytes,
                                                  const std::vector<std::vector<int>>& inputShapes,
                                                  const CancellationToken* stop) {
    // The private copy is written while the reader checks the same bytes, so
    // that it costs the load no time of its own.
    std::future<std::unique_ptr<PrivateCopy>> copying =
        std::async(std::launch::async, [&bytes] { return std::make_unique<PrivateCopy>(bytes); });
    if (const std::optional<QString> reason = ModelReader::check(context, bytes, inputShapes, stop))
        throw EvaluationError::unknownError(context + *reason);
    Imported imported;
    imported.graph = copying.get();
    bytes.clear(); // the importer's copy is then the only one
    try {
        imported.net = importGraph(*imported.graph);
    } catch (const cv::Exception& e) {
        throw EvaluationError::unknownError(context + QString::fromStdString(e.msg));
    }
    return imported;
}

} // namespace quillmarsh
