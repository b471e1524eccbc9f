/*
 * Exercises the settings models for text recognition and model settings through their public
 * setters and report callbacks. Each model is built with starting values and a callback, and the
 * tests record every callback call. Construction reports nothing, while each later change reports
 * the whole current set. The locale list comes from LocaleListItem::makeLanguageList for a display
 * language and is ordered by LocaleListItem::codePointLess; the text recognition model takes its
 * language names from that list.
 */
#include "blocks/ModelSettingsModel.h"
#include "blocks/TextRecognitionSettingsModel.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// One recorded call of the text recognition report callback, holding its three arguments as
// passed.
struct Report {
    bool showConfirmer;
    double threshold;
    QStringList codes;
};

// Linear search for a locale code that returns -1 when the code is absent, so callers that index
// with the result need the code to be present.
int indexOf(const QList<LocaleListItem>& list, const QString& code) {
    for (int i = 0; i < list.size(); ++i) {
        if (list[i].localeCode == code)
            return i;
    }
    return -1;
}

} // namespace

TEST(LocaleListTest, EveryIcuLocaleNamedAndSortedByCodePoint) {
    const QList<LocaleListItem> list = LocaleListItem::makeLanguageList("en");
    ASSERT_GT(list.size(), 100);
    ASSERT_GE(indexOf(list, "de"), 0);
    EXPECT_EQ(list[indexOf(list, "de")].name, "German");
    EXPECT_EQ(list[indexOf(list, "fr")].name, "French");
    // No adjacent pair may be in reverse order, though equal names pass; the streamed index names
    // the first pair that is out of place.
    for (int i = 1; i < list.size(); ++i)
        EXPECT_FALSE(LocaleListItem::codePointLess(list[i].name, list[i - 1].name)) << i;
    // Names follow the display language: the same code gets "German" in the English list and
    // "Deutsch" in the German one.
    const QList<LocaleListItem> german = LocaleListItem::makeLanguageList("de");
    EXPECT_EQ(german[indexOf(german, "de")].name, "Deutsch");
    // U+1F600 (a surrogate pair in UTF-16) sorts after U+FF21 by code point.
    EXPECT_TRUE(LocaleListItem::codePointLess(QString(QChar(0xFF21)), QString::fromUcs4(U"\U0001F600")));
}

TEST(TextRecognitionSettingsModelTest, ReportsInDisplayNameOrderAndNeverOnBuild) {
    QList<Report> reports;
    // Starts with the confirmer off, the threshold at 0.9 and the stored codes in the order ja,
    // de.
    TextRecognitionSettingsModel model(
        false, 0.9, {"ja", "de"}, [&](bool s, double t, const QStringList& c) { reports << Report{s, t, c}; },
        LocaleListItem::makeLanguageList("en"));
    // Building the model must not call the callback.
    EXPECT_TRUE(reports.isEmpty());
    // Selected codes come back ordered by display name, German before Japanese, not in stored
    // order.
    EXPECT_EQ(model.selectedCodes(), (QStringList{"de", "ja"}));
    // With more than one selection the summary is the first name followed by "and more".
    EXPECT_EQ(model.summaryText(), "German and more");

    model.setShowConfirmer(true);
    // Setting the value back is a separate change, so these two calls give two reports.
    model.setShowConfirmer(false);
    model.setConfidenceThreshold(1.5); // typed values are not clamped
    // Each report carries all three values, so the threshold report still holds both codes.
    ASSERT_EQ(reports.size(), 3);
    EXPECT_TRUE(reports[0].showConfirmer);
    EXPECT_FALSE(reports[1].showConfirmer);
    EXPECT_EQ(reports[2].threshold, 1.5);
    EXPECT_EQ(reports[2].codes, (QStringList{"de", "ja"}));

    SelectableBinding binding = model.languageBinding();
    // Toggling through the binding deselects a language and reports at once; when one selection is
    // left, the summary shows its own name.
    binding.toggle(indexOf(model.languageList(), "de"));
    EXPECT_EQ(reports.last().codes, QStringList{"ja"});
    EXPECT_EQ(model.summaryText(), "Japanese");
    binding.toggle(indexOf(model.languageList(), "ja"));
    EXPECT_TRUE(reports.last().codes.isEmpty());
    // With nothing selected the summary falls back to "Default".
    EXPECT_EQ(model.summaryText(), "Default");
}

TEST(TextRecognitionSettingsModelTest, UnknownStoredCodesAreKeptAndShownByTheirCode) {
    QList<Report> reports;
    TextRecognitionSettingsModel model(
        false, 0.9, {"xx_NOPE", "fr"}, [&](bool s, double t, const QStringList& c) { reports << Report{s, t, c}; },
        LocaleListItem::makeLanguageList("en"));
    // A stored code that the locale list lacks is still added to the model's list, named by its
    // code.
    const int unknown = indexOf(model.languageList(), "xx_NOPE");
    ASSERT_GE(unknown, 0);
    EXPECT_EQ(model.languageList()[unknown].name, "xx_NOPE");
    model.setShowConfirmer(true);
    ASSERT_EQ(reports.size(), 1);
    // The unknown code is kept in the report, sorted by name: "French" starts with F, which comes
    // before x by code point.
    EXPECT_EQ(reports[0].codes, (QStringList{"fr", "xx_NOPE"}));
}

TEST(ModelSettingsModelTest, LocationModeAndName) {
    struct Case {
        QString url;
        bool fileMode;
        QString name;
    };
    const Case cases[] = {
        {"", false, ""},
        {"https://example.com/m/Net.mlmodel", false, "Net.mlmodel"},
        {"file", true, "file"},
        {"file:///home/u/My%20Net.mlmodel", true, "My Net.mlmodel"},
        {"File:///x", false, "x"},
        {"file://[bad", true, "Unknown"},
    };
    for (const Case& c : cases) {
        ModelSettingsModel model(ModelSettings{c.url}, {});
        EXPECT_EQ(model.isFileMode(), c.fileMode) << c.url.toStdString();
        // The location name is only checked in file mode.
        if (c.fileMode) {
            EXPECT_EQ(model.locationName(), c.name) << c.url.toStdString();
        }
    }
}

TEST(ModelSettingsModelTest, RowsByModelType) {
    struct Case {
        ModelType type;
        bool confidence, sd, confirmer;
    };
    // Says which optional rows each model type shows: confidence, the stable diffusion options and
    // the result confirmer.
    const Case cases[] = {
        {ModelType::vanilla, false, false, false},          {ModelType::vision, false, false, false},
        {ModelType::imageObjectDetection, true, false, true}, {ModelType::imageClassification, true, false, false},
        {ModelType::imageToImage, false, false, true},      {ModelType::stableDiffusion, false, true, true},
    };
    for (const Case& c : cases) {
        ModelSettings s;
        s.modelType = c.type;
        ModelSettingsModel model(s, {});
        EXPECT_EQ(model.showsConfidence(), c.confidence) << toString(c.type).toStdString();
        EXPECT_EQ(model.showsStableDiffusion(), c.sd) << toString(c.type).toStdString();
        EXPECT_EQ(model.showsResultConfirmer(), c.confirmer) << toString(c.type).toStdString();
    }
}

TEST(ModelSettingsModelTest, EveryChangeReportsTheWholeSet) {
    QList<ModelSettings> reports;
    ModelSettings start;
    start.saliencyType = SaliencyType::objectness;
    start.modelType = ModelType::stableDiffusion;
    start.seed = 42;
    // The callback keeps a copy of each reported settings set.
    ModelSettingsModel model(start, [&](const ModelSettings& s) { reports << s; });
    model.setModelType(ModelType::imageObjectDetection);
    model.setSeed(5000);
    model.setModelType(ModelType::stableDiffusion);
    model.chooseFile(QUrl::fromLocalFile("/tmp/a b/Net.mlmodel"));
    model.clearUrl();
    // Five changes give five reports, and each one carries the starting saliency type, which no
    // call touched.
    ASSERT_EQ(reports.size(), 5);
    for (const ModelSettings& s : reports)
        EXPECT_EQ(s.saliencyType, SaliencyType::objectness);
    EXPECT_EQ(reports[1].seed, 5000);
    EXPECT_EQ(reports[2].modelType, ModelType::stableDiffusion);
    // A chosen local path is stored as a file URL with the space percent-encoded.
    EXPECT_EQ(reports[3].url, "file:///tmp/a%20b/Net.mlmodel");
    // Clearing the URL leaves file mode.
    EXPECT_FALSE(model.isFileMode());
    EXPECT_EQ(reports[4].url, "");
}

TEST(ModelSettingsModelTest, ChooserFailureLogsOnceForTheConsoleAndChangesNothing) {
    test::LogCapture capture;
    int reports = 0;
    ModelSettingsModel model(ModelSettings{"https://x/m.zip"}, [&](const ModelSettings&) { ++reports; });
    model.fileChooserFailed("denied");
    // A failed file chooser neither reports nor changes the URL.
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(model.settings().url, "https://x/m.zip");
    // It logs exactly one error record under the label "Global", marked for the console through
    // its metadata.
    ASSERT_EQ(capture.records().size(), 1);
    EXPECT_EQ(capture.records()[0].message, "error when selecting file: denied");
    EXPECT_EQ(capture.records()[0].label, "Global");
    EXPECT_EQ(capture.records()[0].level, LogLevel::error);
    EXPECT_EQ(capture.records()[0].metadata.value("showInConsole"), "true");
}
