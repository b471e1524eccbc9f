#include "script/CompiledScripts.h"

#include <QJSEngine>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Past the limits texts are dropped from the cache or never kept: every text
// must still run as itself, recent and evicted ones alike.
TEST(CompiledScripts, TextsBeyondTheLimitsStillRunAsThemselves) {
    QJSEngine engine;
    CompiledScripts scripts(engine);
    const auto text = [](int i) { return QStringLiteral("var last = %1; last * 2;").arg(i); };
    const int count = CompiledScripts::maximumScripts + 40;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(scripts.evaluate(text(i)).toInt(), 2 * i) << "round " << round << " text " << i;

    // Longer than any kept text: a comment pads it.
    const QString huge = QStringLiteral("/*%1*/ last + 1;").arg(QString(CompiledScripts::maximumCharacters, 'x'));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(scripts.evaluate(huge).toInt(), count);
    EXPECT_EQ(scripts.evaluate(text(count - 1)).toInt(), 2 * (count - 1));
}

} // namespace
