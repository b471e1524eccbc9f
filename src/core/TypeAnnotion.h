#pragma once

#include "core/Enumerations.h"

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace quillmarsh {

// The type check's error.
enum class ConversionError { incompatibleArgumentCount, incompatibleArgumentType };

class ConversionException : public std::exception {
public:
    explicit ConversionException(ConversionError e) : error(e) {}
    const char* what() const noexcept override;
    ConversionError error;
};

// A typed slot: one input or output of a block. Identified by id.
struct TypeAnnotion {
    QString id = newId();
    ASTType type = ASTType::typeAnnotion;
    DataType dataType = DataType::any;
    // For an array slot, the element type.
    QList<TypeAnnotion> typeParameters;

    TypeAnnotion() = default;
    explicit TypeAnnotion(DataType dt, QList<TypeAnnotion> params = {}, QString slotId = newId())
        : id(std::move(slotId)), dataType(dt), typeParameters(std::move(params)) {}

    // A fresh UUID in canonical upper-case text form.
    static QString newId();

    // True when the providing slots fit the receiving ones; throws
    // ConversionException otherwise (never answers false).
    static bool isConvertible(const QList<TypeAnnotion>& from, const QList<TypeAnnotion>& to);

    static TypeAnnotion fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
};

// The fixed table of allowed data type conversions.
class ConvertableMeta {
public:
    ConvertableMeta() = delete;
    static const QHash<QString, bool>& convertableMap();
    static QString key(DataType from, DataType to);
};

} // namespace quillmarsh
