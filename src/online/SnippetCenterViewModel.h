#pragma once

#include "online/StorePayloads.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <optional>

namespace quillmarsh {

// The store feeds behind the store views: recent programs, a text search and
// the recommendations, with one loading flag. Failures are logged
// ("SnippetCenter") and leave the lists as they were; none reaches a caller.
// GUI thread only.
class SnippetCenterViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<QList<quillmarsh::QuillMarshProgramResponseDataPayload>> newSnippets READ newSnippets
                   NOTIFY newSnippetsChanged)
    Q_PROPERTY(std::optional<QList<quillmarsh::QuillMarshProgramRecommendationResponseDataPayload>> recommendations
                   READ recommendations NOTIFY recommendationsChanged)
    Q_PROPERTY(std::optional<QList<quillmarsh::QuillMarshProgramResponseDataPayload>> programSearchResult READ
                   programSearchResult NOTIFY programSearchResultChanged)
    Q_PROPERTY(QString programSearchTest READ programSearchTest WRITE setProgramSearchTest NOTIFY
                   programSearchTestChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)

public:
    using Rows = QList<QuillMarshProgramResponseDataPayload>;
    using RecommendationRows = QList<QuillMarshProgramRecommendationResponseDataPayload>;

    explicit SnippetCenterViewModel(QObject* parent = nullptr);

    std::optional<Rows> newSnippets() const { return m_newSnippets; }
    std::optional<RecommendationRows> recommendations() const { return m_recommendations; }
    std::optional<Rows> programSearchResult() const { return m_programSearchResult; }
    // Whether the store cut the last search short: its rows are then the
    // newest matches among the entries it looked through.
    bool programSearchCut() const { return m_programSearchCut; }
    QString programSearchTest() const { return m_programSearchTest; }
    void setProgramSearchTest(const QString& text);
    // True while any feed of this model is in flight.
    bool isLoading() const { return m_inFlight > 0; }

    // Each starts its feed on a later turn of the event loop and returns at
    // once; refused while isLoading. A refused search is run once more, with
    // the text current then, when the feeds in flight have ended.
    void serachProgram();
    void fetchNewSnippets();
    void fetchRecommendations();
    // The recommendations feed without the guard, ending when the list is
    // stored or the failure logged. Never fails.
    QFuture<void> loadRecommendations();
    // GET "/rest/program" with the request's query; the rows of a 200 reply
    // with data, otherwise EvaluationError unknownError.
    QFuture<Rows> fetchPrograms(const QuillMarshProgramRequestPayload& request);
    // As fetchPrograms, the whole reply.
    QFuture<QuillMarshProgramResponsePayload> fetchProgramReply(const QuillMarshProgramRequestPayload& request);

signals:
    void newSnippetsChanged();
    void recommendationsChanged();
    void programSearchResultChanged();
    void programSearchTestChanged();
    void isLoadingChanged();

private:
    // Runs `feed` on a later turn unless a feed is in flight now.
    bool startFeed(std::function<void()> feed);
    void beginFeed();
    void endFeed(std::exception_ptr error);
    void runNewSnippets();
    void runSearch();

    std::optional<Rows> m_newSnippets;
    std::optional<RecommendationRows> m_recommendations;
    std::optional<Rows> m_programSearchResult;
    bool m_programSearchCut = false;
    QString m_programSearchTest;
    int m_inFlight = 0;
    bool m_searchPending = false;
};

} // namespace quillmarsh
