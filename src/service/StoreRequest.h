#pragma once

#include <QByteArray>
#include <QString>
#include <QUrlQuery>

namespace quillmarsh {

// What a route handler needs of an HTTP request, copied off the server's
// request object so that the work can go to a worker thread.
struct StoreRequest {
    QByteArray authorization;
    QUrlQuery query;
    QByteArray body;
    // Scheme, host and port the caller addressed ("http://127.0.0.1:8787"),
    // the base of addresses handed back to it.
    QString origin;
    // The last path segment of routes such as "/files/<key>".
    QString pathKey;
    // The caller's IP address as the transport saw it.
    QString clientAddress;

    QString queryValue(const QString& key) const
    {
        return query.queryItemValue(key, QUrl::FullyDecoded);
    }
};

} // namespace quillmarsh
