/*
 * Supplies the download block's settings card, a TextSettingCard for the file name prefix whose
 * help page explains the naming.
 */
#include "blocks/CardForDownload.h"

namespace quillmarsh {

QString CardForDownload::helpText() {
    // Worked example shown to the user: prefix Hello gives Hello-1.png, Hello-2.png and so on.
    return QStringLiteral("# What is Filename Prefix\n\n"
                          "Files being downloaded are named with the prefix you enter. "
                          "For example, with the prefix Hello, files are called:\n\n"
                          "1. Hello-1.png\n2. Hello-2.png\n3. ...\n");
}

CardForDownload::CardForDownload(const QString& fileNamePrefix, EditDoneCallback editDoneCallback, QWidget* parent)
    : TextSettingCard({QStringLiteral("textformat.size.larger"), tr("Download Output"), tr("configurating the options"),
                       tr("Filename Prefix"), helpText()},
                      fileNamePrefix, std::move(editDoneCallback), parent) {}

} // namespace quillmarsh
