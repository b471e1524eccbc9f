#pragma once

#include "core/Expression.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace quillmarsh {

// The snippet: the record a document edits and runs; its JSON is the whole
// document file.
struct Program {
    QString id = TypeAnnotion::newId();
    ASTType type = ASTType::program;
    QString icon = QStringLiteral("brain.head.profile");
    QString title = QStringLiteral("New Snippet");
    QString description = QStringLiteral("Description");
    QList<Expression> statements;

    // The top-level block with that id, or nullptr.
    const Expression* statement(const QString& blockId) const;

    static Program fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
    // Throws DecodingError on the first violation; no partial snippet.
    static Program fromData(const QByteArray& data);
    // Compact UTF-8 JSON; throws EncodingError for a non-finite number.
    QByteArray toData() const;
};

} // namespace quillmarsh
