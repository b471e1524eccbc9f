/*
 * Value holds exactly one of six alternatives in a std::variant. Constructors choose the
 * alternative, the is-methods test it, and the accessors read it with std::get. std::get throws
 * std::bad_variant_access when another alternative is held, so callers test before reading.
 */
#pragma once

#include "core/Observation.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <variant>

namespace quillmarsh {

// Declared ahead because ValueList, a list of Value, is one of Value's own alternatives.
class Value;
using ValueList = QList<Value>;

// A run-time value passed between blocks: text, number, bytes, picture, a
// vision observation or a list of values.
class Value {
public:
    using Storage = std::variant<QString, double, QByteArray, QImage, ObservationPtr, ValueList>;

    // A default Value is the empty text, not an empty list.
    Value() : m_storage(QString()) {}
    Value(QString text) : m_storage(std::move(text)) {}
    // A string literal converts to both QString and QByteArray; this constructor settles the
    // choice as UTF-8 text.
    Value(const char* text) : m_storage(QString::fromUtf8(text)) {}
    Value(double number) : m_storage(number) {}
    // Integers are stored as double, so isNumber holds and number() reads them.
    Value(int number) : m_storage(double(number)) {}
    Value(QByteArray bytes) : m_storage(std::move(bytes)) {}
    Value(QImage image) : m_storage(std::move(image)) {}
    Value(ObservationPtr observation) : m_storage(std::move(observation)) {}
    Value(ValueList list) : m_storage(std::move(list)) {}

    bool isText() const { return std::holds_alternative<QString>(m_storage); }
    bool isNumber() const { return std::holds_alternative<double>(m_storage); }
    bool isBytes() const { return std::holds_alternative<QByteArray>(m_storage); }
    bool isImage() const { return std::holds_alternative<QImage>(m_storage); }
    bool isObservation() const { return std::holds_alternative<ObservationPtr>(m_storage); }
    bool isList() const { return std::holds_alternative<ValueList>(m_storage); }

    const QString& text() const { return std::get<QString>(m_storage); }
    double number() const { return std::get<double>(m_storage); }
    const QByteArray& bytes() const { return std::get<QByteArray>(m_storage); }
    const QImage& image() const { return std::get<QImage>(m_storage); }
    const ObservationPtr& observation() const { return std::get<ObservationPtr>(m_storage); }
    const ValueList& list() const { return std::get<ValueList>(m_storage); }
    // Mutable access lets a held list be edited in place.
    ValueList& list() { return std::get<ValueList>(m_storage); }

    const Storage& storage() const { return m_storage; }

    // The textual description used by print and logs.
    QString description() const;

private:
    Storage m_storage;
};

} // namespace quillmarsh
