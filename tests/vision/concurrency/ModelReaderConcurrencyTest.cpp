#include "../ReaderStandIn.h"
#include "core/EvaluationError.h"
#include "support/TempCache.h"
#include "vision/ModelReader.h"

#include <QDir>
#include <QFile>
#include <QUuid>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace quillmarsh;

namespace {

// The fixture's graph with a doc_string of its own: content no earlier run
// has remembered.
QByteArray freshCopy(const char* fixture) {
    QFile file(QDir(qEnvironmentVariable("QUILLMARSH_FIXTURES")).filePath(fixture));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = QUuid::createUuid().toByteArray();
    return file.readAll() + char(0x32) + char(text.size()) + text;
}

// The messages of `count` concurrent checks of `bytes`.
std::vector<QString> checkTogether(const QByteArray& bytes, size_t count) {
    std::vector<QString> messages(count);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < messages.size(); ++i)
        threads.emplace_back([&, i] {
            try {
                ModelReader::check(QStringLiteral("cannot load model: "), bytes);
            } catch (const EvaluationError& error) {
                messages[i] = error.message();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    return messages;
}

} // namespace

TEST(ModelReader, ConcurrentChecksOfOneGraphWaitForOneReader) {
    test::TempCache cache;
    const QByteArray bytes = freshCopy("vision_hostile_squeeze_wide_side.onnx");
    const quint64 before = ModelReader::startedCount();
    for (const QString& message : checkTogether(bytes, 6))
        EXPECT_EQ(message, "cannot load model: the file could not be read safely: reading it stopped with signal 11 "
                           "(Segmentation fault)");
    EXPECT_EQ(ModelReader::startedCount(), before + 1);
}

// The checks that waited for a reader killed from outside are released with
// its end; the next checks start one again.
TEST(ModelReader, ChecksWaitingForAKilledReaderAreReleasedWithItsEnd) {
    test::TempCache cache;
    test::ReaderStandIn standIn(QStringLiteral("exec sleep 60"));
    const QByteArray bytes = freshCopy("vision_classifier.onnx");
    for (int round = 1; round <= 2; ++round) {
        const quint64 before = ModelReader::startedCount();
        std::atomic<bool> done{false};
        int killed = 0;
        // Every start is killed: a check that came after the attempt it could
        // have waited for starts its own.
        std::thread killer([&] { killed = standIn.killEach(done); });
        const std::vector<QString> messages = checkTogether(bytes, 6);
        done = true;
        killer.join();
        for (const QString& message : messages)
            EXPECT_EQ(message, "cannot load model: the model reader was stopped from outside by signal 9 (Killed) before "
                               "it reached a verdict");
        EXPECT_GE(killed, 1);
        EXPECT_EQ(ModelReader::startedCount(), before + quint64(killed));
    }
}
