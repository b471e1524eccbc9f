/*
 * Converts a snippet between its record, a JSON tree and raw bytes. fromJson and toJson work on
 * Qt's JSON tree through the json helpers, passing a path so that errors name the offending
 * member. fromData and toData first try the streaming reader and writer, and fall back to the tree
 * when those return nothing.
 */
#include "core/Program.h"

#include "core/JsonCoding.h"
#include "core/ProgramJsonReader.h"
#include "core/ProgramJsonWriter.h"

#include <QJsonArray>
#include <QJsonObject>

namespace quillmarsh {

const Expression* Program::statement(const QString& blockId) const {
    // A linear scan that returns the first match, so with duplicate ids the later blocks are never
    // found.
    for (const Expression& e : statements)
        if (e.id == blockId)
            return &e;
    return nullptr;
}

Program Program::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    auto text = [&](const char* key) {
        const QString k = QString::fromLatin1(key);
        return json::string(json::required(o, k, path), json::join(path, k));
    };
    Program p;
    p.id = text("id");
    p.type = enumFromJson<ASTType>(json::required(o, QStringLiteral("type"), path), json::join(path, QStringLiteral("type")));
    p.icon = text("icon");
    p.title = text("title");
    p.description = text("description");
    // Each statement gets its own indexed path under "statements", so a decoding error points at
    // the failing element.
    const QString sp = json::join(path, QStringLiteral("statements"));
    const QJsonArray statements = json::array(json::required(o, QStringLiteral("statements"), path), sp);
    p.statements.reserve(statements.size());
    for (qsizetype i = 0; i < statements.size(); ++i)
        p.statements << Expression::fromJson(statements.at(i), json::index(sp, i));
    return p;
}

QJsonValue Program::toJson() const {
    QJsonArray statementsJson;
    for (qsizetype i = 0; i < statements.size(); ++i)
        statementsJson.append(statements[i].toJson(json::index(QStringLiteral("statements"), i)));
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("type"), enumToJson(type)},
                       {QStringLiteral("icon"), icon},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("description"), description},
                       {QStringLiteral("statements"), statementsJson}};
}

Program Program::fromData(const QByteArray& data) {
    // The streaming reader takes the common case; the tree decides the rest
    // and reports every error.
    if (std::optional<Program> program = ProgramJsonReader::read(data))
        return std::move(*program);
    // Reached whenever the streaming reader returns nothing, including for malformed data, which
    // the tree reader then rejects with its error.
    return fromJson(json::parse(data));
}

QByteArray Program::toData() const {
    if (std::optional<QByteArray> data = ProgramJsonWriter::write(*this))
        return std::move(*data);
    return json::toCompactJson(toJson()); // throws the encoding error
}

} // namespace quillmarsh
