/*
 * Decodes and encodes table records as JSON objects through the json helpers. TableRecord reads
 * its columns and rows by handing each element to the other records' fromJson via json::records,
 * and writes them back with json::toArray. fromData and toData add byte parsing and compact output
 * around this, and path is passed to every helper, extended with json::join for the nested values
 * list.
 */
#include "core/TableRecord.h"

#include "core/JsonCoding.h"

#include <QJsonArray>
#include <QJsonObject>

namespace quillmarsh {

TableColumnRecord TableColumnRecord::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    // Default construction draws a fresh upper-case UUID for id; the decoded id then replaces it.
    TableColumnRecord column;
    column.id = json::stringMember(o, QStringLiteral("id"), path);
    column.title = json::stringMember(o, QStringLiteral("title"), path);
    return column;
}

QJsonValue TableColumnRecord::toJson() const {
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("title"), title}};
}

TableRowRecord TableRowRecord::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    TableRowRecord row;
    row.id = json::stringMember(o, QStringLiteral("id"), path);
    // values is fetched as a required member, with the path extended by its name.
    row.values = json::stringList(json::required(o, QStringLiteral("values"), path),
                                  json::join(path, QStringLiteral("values")));
    return row;
}

QJsonValue TableRowRecord::toJson() const {
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("values"), QJsonArray::fromStringList(values)}};
}

TableRecord TableRecord::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    TableRecord table;
    table.id = json::stringMember(o, QStringLiteral("id"), path);
    table.title = json::stringMember(o, QStringLiteral("title"), path);
    table.columns = json::records<TableColumnRecord>(o, QStringLiteral("columns"), path);
    table.rows = json::records<TableRowRecord>(o, QStringLiteral("rows"), path);
    return table;
}

TableRecord TableRecord::fromData(const QByteArray& data) {
    // Starts decoding with the default empty path.
    return fromJson(json::parse(data));
}

QJsonValue TableRecord::toJson() const {
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("columns"), json::toArray(columns)},
                       {QStringLiteral("rows"), json::toArray(rows)}};
}

QByteArray TableRecord::toData() const {
    return json::toCompactJson(toJson());
}

} // namespace quillmarsh
