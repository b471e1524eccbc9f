/*
 * Sends a script's log text to the application logger under the JavascriptVM category, marked to
 * show in the console, unless its context is retired.
 */
#include "script/LoggerInContextImplementation.h"

#include "core/Logger.h"
#include "script/JavascriptContext.h"

namespace quillmarsh {

void LoggerInContextImplementation::log(const QString& text) {
    if (!m_context.isRetired())
        write(text);
}

void LoggerInContextImplementation::write(const QString& text) {
    static const Logger logger(QStringLiteral("JavascriptVM"));
    logger.info(text, {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
}

} // namespace quillmarsh
