/*
 * Tests MultipartForm against golden byte fixtures read from the QUILLMARSH_TEST_DATA folder, and
 * also checks Part text encoding, replacement by name, and equality and hashing. Every form uses
 * one fixed boundary, so its serialised body is byte-stable and can be compared with the stored
 * files.
 */
#include "link/MultipartForm.h"

#include <QFile>
#include <QSet>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Every fixture embeds this boundary, so changing it breaks all the golden comparisons.
const QString boundary = QStringLiteral("7D1F3C2A-0B4E-4C8F-9A21-5E6D7C8B9A0F");

QByteArray fixture(const QString& name) {
    // If the variable is unset, qEnvironmentVariable gives an empty string and the path starts at
    // "/link/".
    QFile file(qEnvironmentVariable("QUILLMARSH_TEST_DATA") + QStringLiteral("/link/") + name);
    // A failed open is reported with the name, and readAll then yields empty bytes, so the
    // comparison also fails.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
}

using Part = MultipartForm::Part;

} // namespace

TEST(MultipartForm, BodiesMatchGoldenBytes) {
    struct Case {
        const char* fixture;
        QList<Part> parts;
    };
    // The cases cover an empty part list, a binary file part whose explicit length of 8 keeps its
    // embedded NUL, a non-ASCII text field, and quotes in both name and filename. They also
    // include a part with no filename but an explicit content type.
    const QList<Case> cases = {
        {"multipart-empty.bin", {}},
        {"multipart-file.bin",
         {Part(QStringLiteral("pack"), QByteArray("PK\x03\x04\x00\xff\r\n", 8), QStringLiteral("pack.zip"),
               QStringLiteral("application/zip"))}},
        {"multipart-field.bin", {Part(QStringLiteral("note"), QStringLiteral("h\u00e9llo"))}},
        {"multipart-quote.bin",
         {Part(QStringLiteral("a\"b"), QByteArray(), QStringLiteral("x\"y\".js")),
          Part(QStringLiteral("kind"), QByteArray("js"), std::nullopt, QStringLiteral("text/plain"))}},
    };
    for (const Case& c : cases) {
        const MultipartForm form(c.parts, boundary);
        EXPECT_EQ(form.bodyData(), fixture(QString::fromLatin1(c.fixture))) << c.fixture;
    }
}

TEST(MultipartForm, QuotesInFileNameAreReplacedOnlyInTheBody) {
    const MultipartForm form({Part(QStringLiteral("a\"b"), QByteArray(), QStringLiteral("x\"y\".js"))}, boundary);
    // The stored filename keeps its quotes; only the serialised body, checked by the quote
    // fixture, differs.
    EXPECT_EQ(form.parts[0].filename, QStringLiteral("x\"y\".js"));
    EXPECT_EQ(form.contentType(), QStringLiteral("multipart/form-data; boundary=") + boundary);
}

TEST(MultipartForm, ValueDecodesUtf8AndWritesBytes) {
    // These bytes are not valid UTF-8, so value() reports nothing rather than a lossy string.
    Part part(QStringLiteral("f"), QByteArray("\xff\xfe", 2), QStringLiteral("f.bin"));
    EXPECT_EQ(part.value(), std::nullopt);
    part.setValue(QStringLiteral("\u00e9"));
    EXPECT_EQ(part.data, QByteArray("\xc3\xa9"));
    EXPECT_EQ(part.value(), QStringLiteral("\u00e9"));
    // Clearing the value empties the bytes but leaves the filename untouched.
    part.setValue(std::nullopt);
    EXPECT_TRUE(part.data.isEmpty());
    EXPECT_EQ(part.filename, QStringLiteral("f.bin"));
}

TEST(MultipartForm, WritingByNameReplacesEveryPartOfThatName) {
    MultipartForm form({Part(QStringLiteral("a"), QStringLiteral("1")), Part(QStringLiteral("b"), QStringLiteral("2")),
                        Part(QStringLiteral("a"), QStringLiteral("3"))},
                       boundary);
    // Lookup by name returns the first match, here "1" rather than "3".
    EXPECT_EQ(form.part(QStringLiteral("a"))->value(), QStringLiteral("1"));
    // Every "a" part is removed and the replacement is appended, so [a=1, b=2, a=3] becomes [b=2,
    // a=4].
    form.setPart(QStringLiteral("a"), Part(QStringLiteral("a"), QStringLiteral("4")));
    ASSERT_EQ(form.parts.size(), 2);
    EXPECT_EQ(form.parts[0].name, QStringLiteral("b"));
    EXPECT_EQ(form.parts[1].value(), QStringLiteral("4"));
    // An absent replacement only removes, leaving just "b".
    form.setPart(QStringLiteral("a"), std::nullopt);
    EXPECT_EQ(form.parts.size(), 1);
    EXPECT_EQ(form.part(QStringLiteral("a")), std::nullopt);
}

TEST(MultipartForm, EqualityAndHashFollowFieldsAndOrder) {
    const Part a(QStringLiteral("a"), QStringLiteral("1"));
    const Part b(QStringLiteral("b"), QStringLiteral("2"));
    const MultipartForm ab({a, b}, boundary);
    EXPECT_EQ(ab, MultipartForm({a, b}, boundary));
    EXPECT_EQ(qHash(ab), qHash(MultipartForm({a, b}, boundary)));
    // Part order and boundary both take part in equality, so reordering or a new boundary makes a
    // different form.
    EXPECT_NE(ab, MultipartForm({b, a}, boundary));
    EXPECT_NE(ab, MultipartForm({a, b}, QStringLiteral("other")));
    // An absent file name differs from an empty one.
    EXPECT_NE(a, Part(QStringLiteral("a"), QByteArray("1"), QString()));
    // Equal forms hash alike, so the set keeps one.
    const QSet<MultipartForm> set{ab, MultipartForm({a, b}, boundary)};
    EXPECT_EQ(set.size(), 1);
}
