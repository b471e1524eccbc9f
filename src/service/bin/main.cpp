#include "service/StoreCommand.h"
#include "service/StoreOptions.h"

#include <QCoreApplication>
#include <cstdio>
#include <stdexcept>

int main(int argc, char** argv)
{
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
