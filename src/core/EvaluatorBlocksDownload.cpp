// The download block: its inputs saved as files in a folder the user chooses.
#include "core/Evaluator.h"

#include "core/DownloadParts.h"
#include "core/FileDescriptor.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace quillmarsh {

namespace {

enum class ContentType { text, data, png };

QString preferredExtension(ContentType type) {
    switch (type) {
    case ContentType::text:
        return QStringLiteral("txt");
    case ContentType::png:
        return QStringLiteral("png");
    case ContentType::data:
        break;
    }
    return QString();
}

// A prefix that could leave the chosen folder, name the folder itself or hide
// the file falls back to the default name.
QString safePrefix(const std::optional<QString>& prefix) {
    const QString fallback = QStringLiteral("Untitled");
    if (!prefix || prefix->isEmpty() || prefix->startsWith(QLatin1Char('.')) || prefix->contains(QLatin1Char('/')) ||
        prefix->contains(QLatin1Char('\\')) || prefix->contains(QChar(0)))
        return fallback;
    return *prefix;
}

QByteArray pngBytes(const Value& value) {
    QByteArray bytes;
    if (value.isImage() && !value.image().isNull()) {
        QBuffer buffer(&bytes);
        if (buffer.open(QIODevice::WriteOnly) && value.image().save(&buffer, "PNG"))
            return bytes;
    }
    throw EvaluationError::invalidConversion(QStringLiteral("Cannot cast item to PNG image"));
}

// Writes `bytes` as the entry `name` of the folder `dirFd`, never through a
// symbolic link: another user of a shared folder may plant one named like
// our files. The bytes go to a new hidden file first, created exclusively,
// which is then renamed over the name; a rename replaces a link itself, not
// the file it points to. A regular file being replaced keeps its permissions.
// Answers 0 or the errno of the step that failed.
int writeEntry(int dirFd, const QByteArray& name, const QByteArray& bytes) {
    struct stat old {};
    const bool replacesFile = ::fstatat(dirFd, name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISREG(old.st_mode);
    QByteArray temporary;
    FileDescriptor out;
    for (int attempt = 0; out.get() < 0; ++attempt) {
        temporary = "." + name + "." + QByteArray::number(QRandomGenerator::global()->generate(), 16) + ".part";
        out = FileDescriptor(
            ::openat(dirFd, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0 && (errno != EEXIST || attempt == 16))
            return errno;
    }
    int error = FileDescriptor::writeAll(out.get(), bytes.constData(), bytes.size());
    if (!error && replacesFile && ::fchmod(out.get(), old.st_mode & 07777) != 0)
        error = errno;
    if (!error && ::fsync(out.get()) != 0)
        error = errno;
    if (const int closed = out.closeChecked(); !error)
        error = closed;
    if (!error && ::renameat(dirFd, temporary.constData(), dirFd, name.constData()) != 0)
        error = errno;
    if (error)
        ::unlinkat(dirFd, temporary.constData(), 0);
    return error;
}

void writeInFolder(const QByteArray& bytes, const QString& folder, const QString& name) {
    FileDescriptor dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int error = dir.get() < 0 ? errno : writeEntry(dir.get(), QFile::encodeName(name), bytes);
    if (error)
        throw downloads::writeError(QUrl::fromLocalFile(QDir(folder).filePath(name)),
                                    QString::fromLocal8Bit(std::strerror(error)));
}

void writeSingle(const QByteArray& bytes, ContentType type, const QUrl& folder, int& counter, const QString& prefix) {
    QString name = Evaluator::fileName(counter, prefix);
    const QString extension = preferredExtension(type);
    if (!extension.isEmpty() && QFileInfo(name).suffix().compare(extension, Qt::CaseInsensitive) != 0)
        name += QLatin1Char('.') + extension;
    const QDir dir(folder.toLocalFile());
    const QString path = dir.filePath(name);
    // Only ever a file directly inside the chosen (local) folder.
    if (!folder.isLocalFile() || QFileInfo(path).absolutePath() != dir.absolutePath())
        throw EvaluationError::cachingFailure(QStringLiteral("cannot write file to: ") + folder.toString() +
                                              QLatin1Char('/') + name);
    writeInFolder(bytes, dir.path(), name);
    ++counter;
}

} // namespace

QString Evaluator::fileName(int counter, const QString& prefix) {
    return counter == 0 ? prefix : prefix + QLatin1Char('-') + QString::number(counter);
}

void Evaluator::writeFile(DataType dataType, const QList<TypeAnnotion>& typeParameters, const Value& value,
                          const QUrl& folder, int& counter, const QString& prefix) {
    switch (dataType) {
    case DataType::any:
        throw EvaluationError::invalidConversion(QStringLiteral("Type 'Any' cannot be saved"));
    case DataType::array: {
        if (!value.isList() || typeParameters.isEmpty())
            throw EvaluationError::invalidConversion(QStringLiteral("Cannot cast item to [Any]"));
        const TypeAnnotion& element = typeParameters.first();
        for (const Value& item : value.list())
            writeFile(element.dataType, element.typeParameters, item, folder, counter, prefix);
        // The end of a list skips one number, also for an empty list.
        ++counter;
        return;
    }
    case DataType::string:
        if (!value.isText())
            throw EvaluationError::invalidConversion(QStringLiteral("Cannot cast item to String"));
        writeSingle(value.text().toUtf8(), ContentType::text, folder, counter, prefix);
        return;
    case DataType::number:
        writeSingle(value.description().toUtf8(), ContentType::text, folder, counter, prefix);
        return;
    case DataType::data:
        if (!value.isBytes())
            throw EvaluationError::invalidConversion(QStringLiteral("Cannot cast item to Data"));
        writeSingle(value.bytes(), ContentType::data, folder, counter, prefix);
        return;
    case DataType::image:
        writeSingle(pngBytes(value), ContentType::png, folder, counter, prefix);
        return;
    case DataType::visionObservation:
        throw EvaluationError::invalidConversion(QStringLiteral("Type 'visionObservation' cannot be saved"));
    case DataType::textObservation:
        throw EvaluationError::invalidConversion(QStringLiteral("Type 'textObservation' cannot be saved"));
    }
}

ValueList Evaluator::evalDownloadOutputFunctionCallExpression(const Expression& expression, const ValueList& inputs) {
    if (!m_context->getDownloadOutputURL)
        throw EvaluationError::notFoundInContext(QStringLiteral("cannot find func downloadOutput in context"));
    const QUrl folder = m_context->getDownloadOutputURL();
    const QString prefix = safePrefix(expression.fileNamePrefix);
    if (inputs.size() < expression.params.size())
        throw EvaluationError::mismatchInput(QStringLiteral("the block has fewer inputs than it declares"));
    int counter = 0;
    for (qsizetype i = 0; i < expression.params.size(); ++i)
        writeFile(expression.params[i].dataType, expression.params[i].typeParameters, inputs[i], folder, counter,
                  prefix);
    return inputs;
}

} // namespace quillmarsh
