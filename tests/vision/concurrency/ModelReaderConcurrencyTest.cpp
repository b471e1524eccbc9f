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

TEST(ModelReader, ConcurrentChecksOfOneGraphWaitForOneReader) {
    test::TempCache cache;
    // A graph that crashes the importer, with a doc_string of its own: content
    // no earlier run has remembered.
    QFile fixture(QDir(qEnvironmentVariable("QUILLMARSH_FIXTURES")).filePath("vision_hostile_squeeze_wide_side.onnx"));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    const QByteArray text = QUuid::createUuid().toByteArray();
    const QByteArray bytes = fixture.readAll() + char(0x32) + char(text.size()) + text;
    const quint64 before = ModelReader::startedCount();
    std::vector<QString> messages(6);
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
    EXPECT_EQ(ModelReader::startedCount(), before + 1);
    for (const QString& message : messages)
        EXPECT_EQ(message, "cannot load model: the file could not be read safely: reading it stopped with signal 11 "
                           "(Segmentation fault)");
}
