#include "core/FileDescriptor.h"
#include "service/StoreCommand.h"
#include "service/StoreOptions.h"

#include <QCoreApplication>
#include <sqlite3.h>
#include <cstdio>
#include <stdexcept>
#include <sys/resource.h>

namespace {

// Every connection is a descriptor: take all the system allows this process.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// SQLite counts every allocation under one process-wide mutex unless told
// not to; every database thread of the store contends for it. Must come
// before the first connection opens.
void disableSqliteMemoryStatistics()
{
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

} // namespace

int main(int argc, char** argv)
{
    quillmarsh::FileDescriptor::failWritesPastSizeLimit();
    raiseDescriptorLimit();
    disableSqliteMemoryStatistics();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QuillMarsh"));
    QCoreApplication::setApplicationName(QStringLiteral("quillmarsh-store"));
    quillmarsh::StoreOptions options;
    try {
        options = quillmarsh::StoreOptions::parse(QCoreApplication::arguments());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillmarsh-store: %s\n\n%s", error.what(),
                     quillmarsh::StoreOptions::usage().toLocal8Bit().constData());
        return 2;
    }
    if (options.command == QLatin1String("help")) {
        std::fputs(quillmarsh::StoreOptions::usage().toLocal8Bit().constData(), stdout);
        return 0;
    }
    return quillmarsh::StoreCommand::run(options);
}
