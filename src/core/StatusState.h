/*
 * Holds the state of model work as one tagged value: state selects the case, and only the fields
 * marked for that case carry meaning, with the factories setting the others to empty, zero or no
 * error.
 */
#pragma once

#include "core/EvaluationError.h"

#include <QString>
#include <optional>

namespace quillmarsh {

// The status of model work.
struct StatusState {
    enum class Case { downloading, processing, uncompressing, loading, failed, ready };

    // These defaults make a default-constructed value the ready state, which is what ready()
    // returns.
    Case state = Case::ready;
    QString message;           // downloading, processing, uncompressing, loading
    double fraction = 0.0;     // downloading, processing
    std::optional<EvaluationError> error; // failed

    static StatusState downloading(const QString& m, double f) { return {Case::downloading, m, f, std::nullopt}; }
    static StatusState processing(const QString& m, double f) { return {Case::processing, m, f, std::nullopt}; }
    static StatusState uncompressing(const QString& m) { return {Case::uncompressing, m, 0.0, std::nullopt}; }
    static StatusState loading(const QString& m) { return {Case::loading, m, 0.0, std::nullopt}; }
    static StatusState failed(const EvaluationError& e) { return {Case::failed, QString(), 0.0, e}; }
    static StatusState ready() { return {}; }
};

} // namespace quillmarsh
