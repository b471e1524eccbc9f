/*
 * Calls RequestRoutines::authorizeRequest and turns any exception it throws into an
 * EvaluationError for done; success calls done with no error.
 */
#include "chat/ChatAuthorization.h"

#include "online/RequestRoutines.h"

#include <QNetworkRequest>

namespace quillmarsh {

void authorizeChatRequest(QNetworkRequest& request, std::function<void(const std::optional<EvaluationError>&)> done) {
    try {
        RequestRoutines::authorizeRequest(request);
    } catch (...) {
        return done(toEvaluationError(std::current_exception()));
    }
    done(std::nullopt);
}

} // namespace quillmarsh
