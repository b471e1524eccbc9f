// One publish and download round trip of a snippet document through the
// application's transfer model, as a whole process, for
// online_roundtrip_vs_curl.sh:
//   online_roundtrip_client DOCUMENT OUT_FOLDER   (QUILLMARSH_BENCH_TOKEN: a session token)
//   online_roundtrip_client --sign-up EMAIL PASSWORD   signs up and in, prints the token
#include "core/EvaluationError.h"
#include "core/StandardOutput.h"
#include "document/ProgramViewModel.h"
#include "online/AuthenticationViewModel.h"
#include "online/FutureCallbacks.h"
#include "online/StoreProgramClient.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

using namespace quillmarsh;

int main(int argc, char** argv) {
    // No window system: publishing needs none, and curl's side starts none.
    QCoreApplication app(argc, argv);
    StandardOutput::setSink([](const QString&) {});
    auto failed = [&](std::exception_ptr error) {
        std::fprintf(stderr, "%s\n", toEvaluationError(error).fullDescription().toUtf8().constData());
        app.exit(1);
    };
    auto& auth = AuthenticationViewModel::shared();

    if (argc == 4 && QByteArray(argv[1]) == "--sign-up") {
        const QString email = QString::fromLocal8Bit(argv[2]);
        const QString password = QString::fromLocal8Bit(argv[3]);
        onFinished(
            auth.signUp(email, QStringLiteral("Bench"), password), &app,
            [&] {
                onFinished(
                    auth.signIn(email, password), &app,
                    [&] {
                        std::printf("%s\n", auth.session()->token.toUtf8().constData());
                        app.exit(0);
                    },
                    failed);
            },
            failed);
        return app.exec();
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: online_roundtrip_client DOCUMENT OUT_FOLDER\n");
        return 2;
    }
    const QString documentPath = QString::fromLocal8Bit(argv[1]);
    const QString folder = QString::fromLocal8Bit(argv[2]);
    const auto document = ProgramViewModel::open(documentPath);
    auth.setSession(QuillMarshAuthSession{qEnvironmentVariable("QUILLMARSH_BENCH_TOKEN"),
                                          {QStringLiteral("bench"), QStringLiteral("bench@example.com"), {}, {}, true}});

    StoreProgramClient model;
    model.setDocumentsFolder(folder);
    model.setFolderOpener([](const QUrl&) {});
    bool downloading = false;
    QObject::connect(&model, &StoreProgramClient::isLoadingChanged, &app, [&] {
        // The download's end: the file is in place, or the failure was logged.
        if (downloading && !model.isLoading())
            app.exit(QFile(folder + QStringLiteral("/roundtrip.quillmarsh")).size() == QFile(documentPath).size() ? 0 : 1);
    });
    onFinished(
        model.upload(*document), &app,
        [&](const std::pair<QString, QString>& entry) {
            downloading = true;
            onFinished(model.download(entry.second, QStringLiteral("roundtrip.quillmarsh")), &app, [] {}, failed);
        },
        failed);
    return app.exec();
}
