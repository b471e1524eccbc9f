/*
 * Runs the three store feeds and keeps one in-flight count behind their common loading flag. The
 * public fetch calls go through startFeed, which refuses while a feed is counted and otherwise
 * posts the run to a later turn. Each run calls beginFeed before its request and endFeed once its
 * result is stored or its failure logged. endFeed is also where a refused search is retried, so a
 * search typed during a load still runs once the count drops to zero.
 */
#include "online/SnippetCenterViewModel.h"

#include "core/CommonUtility.h"
#include "core/EvaluationError.h"
#include "core/Logger.h"
#include "core/Post.h"
#include "online/OnlineSettings.h"
#include "online/RequestRoutines.h"

namespace quillmarsh {

namespace {
const Logger& centerLogger() {
    static const Logger log(QStringLiteral("SnippetCenter"));
    return log;
}

// The limit sent with the recent-programs and recommendation queries; searches send kSearchLimit
// instead.
constexpr qint64 kFeedLimit = 500;
constexpr qint64 kSearchLimit = 40;

QString feedUrl(const char* path, const QVariantMap& query) {
    // The '?' is added whatever the query holds.
    return OnlineSettings::restBaseUrl() + QLatin1String(path) + '?' + CommonUtility::queryString(query);
}

// The first fetched list is kept even when empty; later an empty list keeps what is there.
template <typename L>
bool storeFeed(std::optional<L>& field, const L& rows) {
    // A first empty result still sets the field, so a view can tell "fetched, empty" from "not
    // fetched yet". After that, an empty list is ignored and no change is signalled.
    if (field && rows.isEmpty())
        return false;
    field = rows;
    return true;
}
} // namespace

SnippetCenterViewModel::SnippetCenterViewModel(QObject* parent) : QObject(parent) {}

void SnippetCenterViewModel::setProgramSearchTest(const QString& text) {
    // Equal text neither stores nor signals, so binding the property both ways does not loop.
    if (m_programSearchTest == text)
        return;
    m_programSearchTest = text;
    emit programSearchTestChanged();
}

bool SnippetCenterViewModel::startFeed(std::function<void()> feed) {
    // Only feeds already begun count here; a feed posted but not yet run does not make isLoading
    // true.
    if (isLoading())
        return false;
    post(this, std::move(feed));
    return true;
}

void SnippetCenterViewModel::beginFeed() {
    // Signals only on the step from 0 to 1; a second feed starting changes nothing visible.
    if (m_inFlight++ == 0)
        emit isLoadingChanged();
}

void SnippetCenterViewModel::endFeed(std::exception_ptr error) {
    if (--m_inFlight == 0)
        emit isLoadingChanged();
    if (error)
        centerLogger().error(QStringLiteral("error when loading new snippets: ") + toEvaluationError(error).fullDescription());
    // The count drops before this check, so the retried search is not refused again. The flag is
    // cleared first, so a refusal inside the retry can set it anew.
    if (m_inFlight == 0 && m_searchPending) {
        m_searchPending = false;
        serachProgram();
    }
}

void SnippetCenterViewModel::serachProgram() {
    if (!startFeed([this] { runSearch(); }))
        m_searchPending = true;
}

void SnippetCenterViewModel::fetchNewSnippets() { startFeed([this] { runNewSnippets(); }); }

void SnippetCenterViewModel::fetchRecommendations() { startFeed([this] { loadRecommendations(); }); }

QFuture<QuillMarshProgramResponsePayload> SnippetCenterViewModel::fetchProgramReply(
    const QuillMarshProgramRequestPayload& request) {
    return RequestRoutines::getJSON<QuillMarshProgramResponsePayload>(feedUrl("/rest/program", request.toDictionary()),
                                                                      QStringLiteral("GET"), ReplyBytes::listing)
        .then([](const QuillMarshProgramResponsePayload& reply) {
            // A reply without data is an error even with code 200, so callers may dereference
            // data.
            if (reply.code != 200 || !reply.data)
                throw EvaluationError::unknownError(QStringLiteral("Error when getting recent programs: ") +
                                                    reply.errorMessage());
            return reply;
        });
}

QFuture<SnippetCenterViewModel::Rows> SnippetCenterViewModel::fetchPrograms(
    const QuillMarshProgramRequestPayload& request) {
    return fetchProgramReply(request).then([](const QuillMarshProgramResponsePayload& reply) { return *reply.data; });
}

void SnippetCenterViewModel::runNewSnippets() {
    beginFeed();
    onFinished(
        fetchPrograms({std::nullopt, kFeedLimit, 0, std::nullopt}), this,
        [this](const Rows& rows) {
            if (storeFeed(m_newSnippets, rows))
                emit newSnippetsChanged();
            endFeed(nullptr);
        },
        [this](std::exception_ptr error) { endFeed(error); });
}

void SnippetCenterViewModel::runSearch() {
    beginFeed();
    onFinished(
        fetchProgramReply({std::nullopt, kSearchLimit, 0, m_programSearchTest}), this,
        [this](const QuillMarshProgramResponsePayload& reply) {
            // Unlike the other feeds, a search result replaces the old one even when it is empty.
            m_programSearchResult = *reply.data;
            m_programSearchCut = reply.searchCut;
            emit programSearchResultChanged();
            endFeed(nullptr);
        },
        [this](std::exception_ptr error) { endFeed(error); });
}

QFuture<void> SnippetCenterViewModel::loadRecommendations() {
    beginFeed();
    // Resolved from both handlers, so the returned future ends on success and on failure alike.
    SharedPromise<void> done;
    const QuillMarshProgramRecommendationRequestPayload request{std::nullopt, kFeedLimit, 0};
    onFinished(
        RequestRoutines::getJSON<QuillMarshProgramRecommendationResponsePayload>(
            feedUrl("/rest/programRecommendation", request.toDictionary()), QStringLiteral("GET"),
            ReplyBytes::listing),
        this,
        [this, done](const QuillMarshProgramRecommendationResponsePayload& reply) {
            if (reply.code != 200 || !reply.data)
                throw EvaluationError::unknownError(QStringLiteral("Error when getting recommendations: ") +
                                                    reply.errorMessage());
            if (storeFeed(m_recommendations, *reply.data))
                emit recommendationsChanged();
            endFeed(nullptr);
            done.resolve();
        },
        [this, done](std::exception_ptr error) {
            endFeed(error);
            done.resolve();
        });
    return done.future();
}

} // namespace quillmarsh
