#pragma once

#include "core/EvaluationError.h"

#include <functional>
#include <optional>

class QNetworkRequest;

namespace quillmarsh {

// Sets the chat upgrade request's "Authorization" header the way the other
// online requests are authorized, then calls done (with an error when no
// header could be made).
void authorizeChatRequest(QNetworkRequest& request, std::function<void(const std::optional<EvaluationError>&)> done);

} // namespace quillmarsh
