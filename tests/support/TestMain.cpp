#include <QApplication>
#include <QEvent>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

// Every test binary gets a QApplication (offscreen platform from ctest's
// environment) and test-mode standard paths, so no test touches the user's
// real cache or documents folders.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Generated fixtures (ONNX graphs...) and checked-in test data.
    if (qEnvironmentVariableIsEmpty("QUILLMARSH_FIXTURES"))
        qputenv("QUILLMARSH_FIXTURES", QUILLMARSH_FIXTURES_DIR);
    if (qEnvironmentVariableIsEmpty("QUILLMARSH_TEST_DATA"))
        qputenv("QUILLMARSH_TEST_DATA", QUILLMARSH_TEST_DATA_DIR);
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QApplication::setOrganizationName("QuillMarshTests");
    QApplication::setApplicationName("quillmarsh-tests");
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Windows closed by a test go now, as when the application's event loop
    // ends: their documents stop their workers before the statics those use
    // are torn down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // ctest runs a suite per process: one whose every test skipped says so.
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    const int status =
        result == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count() ? 77 : result;
    return status;
}
