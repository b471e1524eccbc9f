#include <QApplication>
#include <QStandardPaths>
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
    return RUN_ALL_TESTS();
}
