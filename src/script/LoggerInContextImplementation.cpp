#include "script/LoggerInContextImplementation.h"

#include "core/Logger.h"

namespace quillmarsh {

void LoggerInContextImplementation::write(const QString& text) {
    static const Logger logger(QStringLiteral("JavascriptVM"));
    logger.info(text, {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
}

} // namespace quillmarsh
