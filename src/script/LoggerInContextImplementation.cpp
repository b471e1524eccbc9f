#include "script/LoggerInContextImplementation.h"

#include "core/Logger.h"

#include <QStringList>

namespace quillmarsh {

void LoggerInContextImplementation::write(const QJSValue& value) {
    QString text;
    if (value.isArray()) {
        QStringList parts;
        const quint32 length = value.property(QStringLiteral("length")).toUInt();
        for (quint32 i = 0; i < length; ++i) {
            const QJSValue element = value.property(i);
            if (element.isString() && !element.toString().isEmpty())
                parts << element.toString();
        }
        text = parts.join(QLatin1Char(' '));
    } else if (value.isString()) {
        text = value.toString();
    } else {
        return;
    }
    static const Logger logger(QStringLiteral("JavascriptVM"));
    logger.info(text, {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
}

} // namespace quillmarsh
