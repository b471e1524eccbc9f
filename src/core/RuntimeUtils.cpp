#include "core/RuntimeUtils.h"

#include "core/CommonUtility.h"
#include "core/EvaluationError.h"

#include <QDir>
#include <QUrl>
#include <algorithm>

namespace quillmarsh {

ValueList RuntimeUtils::arrangeOutputs(const ValueList& values, const QList<TypeAnnotion>& as) {
    if (values.size() < as.size())
        throw EvaluationError::mismatchInput(
            QStringLiteral("not enough output results at runtime according to declared output"));
    const auto isArray = [](const TypeAnnotion& t) { return t.dataType == DataType::array; };
    // One array slot can take a variable number of values; with two the split is ambiguous.
    if (std::count_if(as.cbegin(), as.cend(), isArray) > 1)
        throw EvaluationError::mismatchOutput(QStringLiteral("the output is not arraylike"));

    const auto arraySlot = std::find_if(as.cbegin(), as.cend(), isArray);
    if (arraySlot == as.cend())
        return values.first(as.size());

    const qsizetype before = arraySlot - as.cbegin();
    const qsizetype after = as.size() - before - 1;
    ValueList arranged = values.first(before);
    arranged << Value(values.sliced(before, values.size() - before - after));
    arranged << values.last(after);
    return arranged;
}

QString RuntimeUtils::cachePath(const QString& url) {
    const auto hash = CommonUtility::sha256Hex(url);
    if (!hash)
        throw EvaluationError::cachingFailure(QStringLiteral("cannot create hash for url: ") + url);
    const QDir cacheFolder(CommonUtility::cacheDirectory().toLocalFile());
    // Fully encoded, so that strict URL parsing reads back every legal folder name
    // (blanks, '#', '?', '%', non-ASCII).
    return QUrl::fromLocalFile(cacheFolder.filePath(*hash + QStringLiteral(".cache"))).toString(QUrl::FullyEncoded);
}

} // namespace quillmarsh
