#include "core/RuntimeModule.h"

#include "core/EvaluationError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <dlfcn.h>

namespace quillmarsh {

namespace {
QString lastLoaderError() {
    const char* error = dlerror();
    return error ? QString::fromLocal8Bit(error) : QStringLiteral("unknown reason");
}
} // namespace

QString RuntimeModule::folder() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

void* RuntimeModule::resolve(const QString& what, const QString& fileName, const char* symbol) {
    const QByteArray path = QFile::encodeName(QDir(folder()).filePath(fileName));
    // RTLD_NOW: a missing symbol fails here, as an error, rather than later as a crash.
    // The handle is never closed: objects made by the module live until exit.
    void* handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw EvaluationError::unknownError(QStringLiteral("cannot load the %1: %2").arg(what, lastLoaderError()));
    dlerror();
    void* function = dlsym(handle, symbol);
    if (!function)
        throw EvaluationError::unknownError(QStringLiteral("cannot load the %1: %2").arg(what, lastLoaderError()));
    return function;
}

} // namespace quillmarsh
