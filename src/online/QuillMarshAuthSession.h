#pragma once

#include "online/QuillMarshHttpResponsePayload.h"

#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <optional>
#include <variant>

namespace quillmarsh {

// The signed-in user as the account service describes it. The key of the
// display name is spelled "disPlayName".
struct QuillMarshUser {
    QString localId;
    QString email;
    std::optional<QString> disPlayName;
    std::optional<QString> photoUrl;
    bool emailVerified = false;

    static QuillMarshUser fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
    bool operator==(const QuillMarshUser&) const = default;
};

// The session: its token (the "Authorization" value while signed in) and user.
// Also the value stored in the keychain.
struct QuillMarshAuthSession {
    QString token;
    QuillMarshUser user;

    static QuillMarshAuthSession fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
    bool operator==(const QuillMarshAuthSession&) const = default;
};

struct QuillMarshSignInPayload {
    QString email;
    QString password;
    QJsonValue toJson() const;
};

struct QuillMarshSignUpPayload {
    QString email;
    QString displayName;
    QString password;
    QJsonValue toJson() const;
};

using QuillMarshSignInResponsePayload = QuillMarshHttpResponsePayload<QuillMarshAuthSession>;
using QuillMarshSignUpResponsePayload = QuillMarshHttpResponsePayload<std::monostate>;

} // namespace quillmarsh

Q_DECLARE_METATYPE(quillmarsh::QuillMarshAuthSession)
