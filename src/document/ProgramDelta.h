#pragma once

#include "core/Program.h"

#include <QList>
#include <QString>
#include <optional>

namespace quillmarsh {

// A change that turns one state of a snippet into another: some of the
// snippet's own fields, and splices of its block list applied in order. An
// undo step keeps one of these instead of a copy of the whole snippet, so
// what it holds grows with what the edit changed, not with the snippet.
struct ProgramDelta {
    // Takes `removed` blocks out at `index`, then puts `inserted` there.
    struct Splice {
        qsizetype index = 0;
        qsizetype removed = 0;
        QList<Expression> inserted;
    };

    std::optional<QString> id;
    std::optional<ASTType> type;
    std::optional<QString> icon;
    std::optional<QString> title;
    std::optional<QString> description;
    QList<Splice> splices;

    // Applies the change to `program` and returns the change that takes it back.
    ProgramDelta applyTo(Program& program) const;
    // One change that does `earlier`, then this one.
    ProgramDelta after(const ProgramDelta& earlier) const;
    // The change that turns `from` into `to`. Their block lists are not
    // compared: unless they are one shared list, all of `to`'s (shared, not
    // copied) replaces all of `from`'s.
    static ProgramDelta replacing(const Program& from, const Program& to);
    // The blocks the change holds.
    qsizetype heldBlocks() const;
};

} // namespace quillmarsh
