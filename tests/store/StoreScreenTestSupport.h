#pragma once

#include "core/Program.h"
#include "document/ProgramViewModel.h"
#include "online/OnlineTestSupport.h"
#include "online/SnippetCenterViewModel.h"

#include <QDir>
#include <QImage>
#include <QRegularExpression>

namespace quillmarsh::test {

// The store screens against the real store service: entries are imported
// and recommended through the service's own admin commands on its database.
class StoreScreenTest : public StoreServiceTest {
protected:
    // Imports a snippet with this title and description; answers its store id.
    QString importProgram(const QString& title, const QString& description = QStringLiteral("About it"),
                          const QString& author = QStringLiteral("examples@quillmarsh.local")) {
        Program program = ProgramViewModel::newDocument()->program();
        program.title = title;
        program.description = description;
        const QString file = QDir(files.path()).filePath(QStringLiteral("import.quillmarsh"));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(program.toData()) < 0)
            throw std::runtime_error("cannot write the snippet to import");
        out.close();
        const auto result = StoreProcess::runCommand({"import", file, "--as", author, "--data", data.path()});
        const auto match = QRegularExpression(QStringLiteral(" as (\\S+) \\(download key")).match(result.output);
        if (result.exitCode != 0 || !match.hasMatch())
            throw std::runtime_error(("import failed: " + result.errors).toStdString());
        return match.captured(1);
    }

    // Recommends the entry with a small cover picture.
    void recommend(const QString& programUuid) {
        QImage cover(64, 40, QImage::Format_RGB32);
        cover.fill(Qt::darkCyan);
        const QString file = QDir(files.path()).filePath(QStringLiteral("cover.png"));
        if (!cover.save(file))
            throw std::runtime_error("cannot write the cover");
        const auto result = StoreProcess::runCommand({"recommend", programUuid, "--cover", file, "--data", data.path()});
        if (result.exitCode != 0)
            throw std::runtime_error(("recommend failed: " + result.errors).toStdString());
    }

    QTemporaryDir files;
};

// Counts the loads a feeds model starts, so that a test can wait for one to
// have started and ended however quickly it ran.
class LoadCounter : public QObject {
public:
    explicit LoadCounter(SnippetCenterViewModel& model) : m_model(model) {
        connect(&model, &SnippetCenterViewModel::isLoadingChanged, this, [this] { m_started += m_model.isLoading(); });
    }
    int started() const { return m_started; }
    // At least `count` loads started and none running now.
    bool settled(int count = 1) const { return m_started >= count && !m_model.isLoading(); }

private:
    SnippetCenterViewModel& m_model;
    int m_started = 0;
};

} // namespace quillmarsh::test
