#pragma once

#include "core/CommonUtility.h"
#include "online/TransferPayloads.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <utility>

namespace quillmarsh {

class AuthenticationViewModel;
struct Program;
class ProgramViewModel;

// Moves single snippets between the application and the store: publishes the
// open snippet, downloads a stored one into the Documents folder with
// progress, and looks up user profiles. One upload or download at a time per
// instance (isLoading). GUI thread only.
class StoreProgramClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(quillmarsh::CommonUtility::DownloadProgress progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)

public:
    explicit StoreProgramClient(QObject* parent = nullptr);
    ~StoreProgramClient() override;

    // The instance of the top bar, the publishing sheet and the program cards.
    static StoreProgramClient& shared();

    AuthenticationViewModel& authenticationViewModel() const { return *m_authenticationViewModel; }
    CommonUtility::DownloadProgress progress() const { return m_progress; }
    bool isLoading() const { return m_isLoading; }

    // Publishes the document's snippet: uploads its file, then creates the
    // store entry (or updates it when the id is one the store issued).
    // Answers (programUuid, programDownloadKey). The snippet is copied once, here.
    QFuture<std::pair<QString, QString>> upload(const ProgramViewModel& document);

    // Starts downloading the stored snippet into the Documents folder under the
    // (sanitised) file name, or beside a different document of that name as
    // "Name 2.ext" (the first free number); the future ends once the transfer
    // has started.
    // isLoading stays true until the file is in place or the transfer failed.
    QFuture<void> download(const QString& downloadKey, const QString& fileName);

    // The public profile of a store user.
    QFuture<QuillMarshUserPostResponseDataPayload> fetchUserProfile(const QString& localId);

    // Where downloads go (default: the user's Documents folder) and what opens
    // that folder afterwards (default: the desktop's file manager).
    void setDocumentsFolder(const QString& folder) { m_documentsFolder = folder; }
    QString documentsFolder() const;
    void setFolderOpener(std::function<void(const QUrl&)> opener) { m_folderOpener = std::move(opener); }

    // The file name with path separators, NUL and leading dots removed and its
    // length capped; empty when nothing usable is left.
    static QString sanitizedFileName(const QString& fileName);
    // True for an id the store issued: lower-case, third group starting 032,
    // anything after the last group.
    static bool isStoreId(const QString& id);

signals:
    void progressChanged();
    void isLoadingChanged();
    // A transfer that had started did not bring the document: why, in words.
    // Sent before isLoading turns false.
    void downloadFailed(const QString& reason);

private:
    void setIsLoading(bool isLoading);
    // Throws "There is another upload task" while busy, otherwise sets the flag.
    void claim();
    // Creates or updates the store entry of the uploaded file.
    QFuture<std::pair<QString, QString>> createEntry(const Program& program, const QString& downloadKey);
    void startTransfer(const QUrl& source, const QString& destination, const QString& downloadKey);
    void setProgress(const CommonUtility::DownloadProgress& progress);

    QPointer<AuthenticationViewModel> m_authenticationViewModel;
    CommonUtility::DownloadProgress m_progress;
    bool m_isLoading = false;
    QString m_documentsFolder;
    std::function<void(const QUrl&)> m_folderOpener;
};

} // namespace quillmarsh

Q_DECLARE_METATYPE(quillmarsh::CommonUtility::DownloadProgress)
