/*
 * Converts the user, the session and the sign-in and sign-up request bodies to JSON objects, and
 * reads the user and the session back from them. Each fromJson call passes a path joined with the
 * member's key to the json helpers, so a bad nested member is reported with its full path. toJson
 * writes the same keys that fromJson reads, which lets a stored session come back from the
 * keychain text.
 */
#include "online/QuillMarshAuthSession.h"

#include <QJsonObject>

namespace quillmarsh {

namespace {
QString requiredString(const QJsonObject& o, const char* key, const QString& path) {
    return json::string(json::required(o, key, path), json::join(path, key));
}
// Only an absent member gives none; a present one is read through json::string under its own path.
std::optional<QString> optionalString(const QJsonObject& o, const char* key, const QString& path) {
    if (const auto v = json::optional(o, key))
        return json::string(*v, json::join(path, key));
    return std::nullopt;
}
} // namespace

QuillMarshUser QuillMarshUser::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    QuillMarshUser user;
    user.localId = requiredString(o, "localId", path);
    user.email = requiredString(o, "email", path);
    user.disPlayName = optionalString(o, "disPlayName", path);
    user.photoUrl = optionalString(o, "photoUrl", path);
    user.emailVerified = json::boolean(json::required(o, "emailVerified", path), json::join(path, "emailVerified"));
    return user;
}

QJsonValue QuillMarshUser::toJson() const {
    QJsonObject o{{"localId", localId}, {"email", email}, {"emailVerified", emailVerified}};
    // Optional members are left out when they are none, which optionalString reads back as none.
    if (disPlayName)
        o.insert("disPlayName", *disPlayName);
    if (photoUrl)
        o.insert("photoUrl", *photoUrl);
    return o;
}

QuillMarshAuthSession QuillMarshAuthSession::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    // The user is read under the path joined with "user", so an error inside it names that member.
    return {requiredString(o, "token", path),
            QuillMarshUser::fromJson(json::required(o, "user", path), json::join(path, "user"))};
}

QJsonValue QuillMarshAuthSession::toJson() const { return QJsonObject{{"token", token}, {"user", user.toJson()}}; }

QJsonValue QuillMarshSignInPayload::toJson() const { return QJsonObject{{"email", email}, {"password", password}}; }

QJsonValue QuillMarshSignUpPayload::toJson() const {
    // Sign-up sends "displayName", unlike the user record's "disPlayName".
    return QJsonObject{{"email", email}, {"displayName", displayName}, {"password", password}};
}

} // namespace quillmarsh
