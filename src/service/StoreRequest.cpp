#include "service/StoreRequest.h"

#include <QObject>

namespace quillmarsh {

CallerPresence CallerPresence::goneWhenDestroyed(QObject* connection)
{
    CallerPresence presence;
    if (!connection) {
        presence.markGone();
        return presence;
    }
    // The token outlives the connection; the connection only marks it.
    QObject::connect(connection, &QObject::destroyed, [presence] { presence.markGone(); });
    return presence;
}

} // namespace quillmarsh
