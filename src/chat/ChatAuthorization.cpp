#include "chat/ChatAuthorization.h"

#include <QNetworkRequest>

namespace quillmarsh {

void authorizeChatRequest(QNetworkRequest& request, std::function<void(const std::optional<EvaluationError>&)> done) {
    Q_UNUSED(request);
    done(std::nullopt);
}

} // namespace quillmarsh
