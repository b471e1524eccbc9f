/*
 * Drives the store client against the service provided by the StoreServiceTest fixture, end to
 * end. A signed-in user publishes a document, publishes it again and publishes a second one, then
 * finds both in the new-snippets feed and one of them by search, downloads it and fetches the
 * publisher's profile. A second test shows that a download whose name is taken by an edited local
 * file lands beside it under a numbered name, and that repeating the download reuses that copy. A
 * third covers a refused password and a forged session, after which the client signs out. Each
 * test records folder-open requests instead of opening anything.
 */
#include "core/EvaluationError.h"
#include "support/GtestWait.h"
#include "document/ProgramViewModel.h"
#include "online/StoreProgramClient.h"
#include "online/OnlineTestSupport.h"
#include "online/QuillMarshAuthError.h"
#include "online/SnippetCenterViewModel.h"

#include <QDir>
#include <QUuid>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

using StoreEndToEnd = StoreServiceTest;

// Builds a program with a fresh upper-case UUID without braces. Upper case keeps it outside the
// lower-case form that isStoreId accepts, so its first upload creates a new entry.
Program snippet(const QString& title) {
    Program program;
    program.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    program.title = title;
    program.description = QStringLiteral("Made by the end-to-end test");
    program.icon = QStringLiteral("photo");
    return program;
}

// Sorts a copy, so ids that come back from a feed in any order compare equal to the expected list.
QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

} // namespace

TEST_F(StoreEndToEnd, PublishesFindsAndDownloadsASnippet) {
    signUpAndIn(QStringLiteral("ada@example.com"), QStringLiteral("Ada Store"));
    auto& auth = AuthenticationViewModel::shared();
    // Read while signed in, because the profile lookup near the end asks for this account's id.
    const QString localId = auth.session()->user.localId;

    QTemporaryDir documents;
    QList<QUrl> opened;
    StoreProgramClient transfer;
    transfer.setDocumentsFolder(documents.path());
    // Records each folder the client asks to open, so the test can check that a finished download
    // asks exactly once.
    transfer.setFolderOpener([&](const QUrl& url) { opened << url; });

    ProgramViewModel document(snippet(QStringLiteral("Hello & welcome = store")));
    // The first upload returns a store id. updateId then gives the document that id, so the next
    // upload updates the same entry instead of creating another.
    const auto [firstId, firstKey] = await(transfer.upload(document));
    EXPECT_TRUE(StoreProgramClient::isStoreId(firstId)) << firstId.toStdString();
    document.updateId(firstId, QStringLiteral("updateId"));

    // Published again: the same entry, with the new file.
    document.updateTitle(QStringLiteral("Hello & welcome = store, again"), QStringLiteral("title"));
    // Taken before the second upload, so it holds the bytes that the download at the end must
    // reproduce.
    const QByteArray published = document.snapshot();
    const auto [secondId, secondKey] = await(transfer.upload(document));
    EXPECT_EQ(secondId, firstId);

    // A new copy has an id of its own and becomes a new entry.
    ProgramViewModel copy(snippet(QStringLiteral("Another snippet")));
    const auto [copyId, copyKey] = await(transfer.upload(copy));
    EXPECT_NE(copyId, firstId);

    // Only two uploads created entries, so the feed must list exactly the first id and the copy's
    // id; the second publish adds none.
    SnippetCenterViewModel feeds;
    feeds.fetchNewSnippets();
    WAIT_FOR(feeds.newSnippets().has_value());
    QStringList ids;
    const auto newSnippets = feeds.newSnippets();
    for (const auto& row : *newSnippets)
        ids << row.programUuid;
    EXPECT_EQ(sorted(ids), sorted({firstId, copyId}));

    // The query keeps the & and = of the title, so a match shows they reach the service intact.
    // The row returned carries the title from the second publish.
    feeds.setProgramSearchTest(QStringLiteral("welcome = store"));
    feeds.serachProgram();
    WAIT_FOR(feeds.programSearchResult().has_value());
    ASSERT_EQ(feeds.programSearchResult()->size(), 1);
    const auto row = feeds.programSearchResult()->first();
    EXPECT_EQ(row.programUuid, firstId);
    EXPECT_EQ(row.programTitle, QStringLiteral("Hello & welcome = store, again"));

    // The download's future resolves once the transfer starts and the file is written afterwards,
    // so the test waits for isLoading to clear before reading it.
    await(transfer.download(row.programDownloadKey, QStringLiteral("Downloaded.quillmarsh")));
    WAIT_FOR(!transfer.isLoading());
    QFile file(documents.filePath(QStringLiteral("Downloaded.quillmarsh")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), published);
    // One open request, for the documents folder itself rather than for the file.
    EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(documents.path())});

    const auto profile = await(transfer.fetchUserProfile(localId));
    EXPECT_EQ(profile.localId, localId);
    EXPECT_EQ(profile.displayName, QStringLiteral("Ada Store"));

    auth.signOut();
    WAIT_FOR(!auth.session());
    // With no session, publishing fails with notAuthorized.
    const auto error = failureOf<QuillMarshAuthError>(transfer.upload(document));
    EXPECT_EQ(error.errorCase(), QuillMarshAuthError::Case::notAuthorized);
    // Signed out, the feeds still load with a signed-out token.
    SnippetCenterViewModel anonymous;
    anonymous.fetchNewSnippets();
    WAIT_FOR(anonymous.newSnippets().has_value());
    // Both entries stay visible to a reader who is not signed in.
    EXPECT_EQ(anonymous.newSnippets()->size(), 2);
}

// The document is saved, published, then edited and saved again, so the local file differs from
// the published bytes, and the download must not overwrite it.
TEST_F(StoreEndToEnd, DownloadingAPublishedSnippetKeepsItsEditedLocalFile) {
    signUpAndIn(QStringLiteral("walker@example.com"), QStringLiteral("Walker"));
    QTemporaryDir documents;
    QList<QUrl> opened;
    StoreProgramClient transfer;
    transfer.setDocumentsFolder(documents.path());
    transfer.setFolderOpener([&](const QUrl& url) { opened << url; });

    // Saved, published, then edited and saved again under its file name.
    const QString mine = documents.filePath(QStringLiteral("OCR Walk.quillmarsh"));
    ProgramViewModel document(snippet(QStringLiteral("OCR Walk")));
    document.save(mine);
    const auto [id, key] = await(transfer.upload(document));
    // Taken after the upload but before the edits, so it matches what the store holds.
    const QByteArray published = document.snapshot();
    document.updateId(id, QStringLiteral("updateId"));
    document.updateTitle(QStringLiteral("OCR Walk, edited"), QStringLiteral("title"));
    document.save(mine);
    const QByteArray edited = document.snapshot();

    await(transfer.download(key, QStringLiteral("OCR Walk.quillmarsh")));
    WAIT_FOR(!transfer.isLoading());
    EXPECT_EQ(test::readFile(mine), edited);
    // The published bytes land under the next free name, with " 2" inserted before the extension.
    EXPECT_EQ(test::readFile(documents.filePath(QStringLiteral("OCR Walk 2.quillmarsh"))), published);
    EXPECT_EQ(QDir(documents.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{QStringLiteral("OCR Walk 2.quillmarsh"), QStringLiteral("OCR Walk.quillmarsh")}));
    EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(documents.path())});

    // The same download again finds its earlier copy and adds nothing.
    await(transfer.download(key, QStringLiteral("OCR Walk.quillmarsh")));
    WAIT_FOR(!transfer.isLoading());
    EXPECT_EQ(test::readFile(mine), edited);
    // Still two files: the second download matched the numbered copy by its content instead of
    // making a third file.
    EXPECT_EQ(QDir(documents.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST_F(StoreEndToEnd, TheServiceRefusesAWrongPasswordAndARejectedSessionSignsOut) {
    auto& auth = AuthenticationViewModel::shared();
    await(auth.signUp(QStringLiteral("bob@example.com"), QStringLiteral("Bob"), QStringLiteral("correct horse battery")));
    const auto error =
        failureOf<QuillMarshAuthError>(auth.signIn(QStringLiteral("bob@example.com"), QStringLiteral("wrong")));
    // A wrong password gives the unknown case with a non-empty message from the service, and no
    // session is kept.
    EXPECT_EQ(error.errorCase(), QuillMarshAuthError::Case::unknown);
    EXPECT_FALSE(error.message().isEmpty());
    EXPECT_FALSE(auth.session());

    // A session the service never issued is rejected, and the client signs out.
    auth.setSession(QuillMarshAuthSession{QStringLiteral("forged"), {"L", "bob@example.com", {}, {}, true}});
    StoreProgramClient transfer;
    ProgramViewModel document(snippet(QStringLiteral("Forged")));
    // The forged token is sent, the service rejects it, and the failure comes back as an
    // EvaluationError with the same prefix as other creation failures. The session is cleared
    // afterwards, so the test waits for it.
    const auto rejected = failureOf<EvaluationError>(transfer.upload(document));
    EXPECT_TRUE(rejected.message().startsWith("error when creating program: ")) << rejected.message().toStdString();
    WAIT_FOR(!auth.session());
}
