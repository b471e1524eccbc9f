/*
 * Applies, composes and derives ProgramDelta changes. applyTo swaps in each field the delta
 * carries and splices the block list, building the inverse change as it goes. after joins two
 * deltas into one, and replacing derives a delta by comparing fields and by checking whether the
 * block lists are shared.
 */
#include "document/ProgramDelta.h"

#include <algorithm>

namespace quillmarsh {

namespace {

// An absent value leaves both the field and `previous` untouched; a present one moves the old
// field value into `previous`.
template <typename T>
void swapIn(const std::optional<T>& value, T& field, std::optional<T>& previous) {
    if (!value)
        return;
    previous = field;
    field = *value;
}

// Splices the list in place, so that a replacement of one block copies one block.
ProgramDelta::Splice splice(QList<Expression>& list, const ProgramDelta::Splice& change) {
    // The index and count are clamped to the list. Example: a 5-block list with index 7 and
    // removed 3 becomes index 5 and removed 0, which is a plain append.
    const qsizetype index = std::clamp<qsizetype>(change.index, 0, list.size());
    const qsizetype removed = std::clamp<qsizetype>(change.removed, 0, list.size() - index);
    // The inverse sits at the same index: it removes what was inserted and puts back the removed
    // blocks.
    ProgramDelta::Splice back{index, change.inserted.size(), list.mid(index, removed)};
    // Replacing the whole list assigns it outright, so the list shares the inserted QList; this is
    // what the constData check in replacing() detects.
    if (index == 0 && removed == list.size()) {
        list = change.inserted;
        return back;
    }
    // Overlapping slots are overwritten, then the extra old blocks are removed or the remaining
    // new ones inserted. Example: removed 3 and inserted 1 overwrites one block and removes two.
    const qsizetype overwritten = std::min(removed, change.inserted.size());
    for (qsizetype i = 0; i < overwritten; ++i)
        list[index + i] = change.inserted[i];
    if (removed > overwritten)
        list.remove(index + overwritten, removed - overwritten);
    for (qsizetype i = overwritten; i < change.inserted.size(); ++i)
        list.insert(index + i, change.inserted[i]);
    return back;
}

} // namespace

ProgramDelta ProgramDelta::applyTo(Program& program) const {
    ProgramDelta back;
    swapIn(id, program.id, back.id);
    swapIn(type, program.type, back.type);
    swapIn(icon, program.icon, back.icon);
    swapIn(title, program.title, back.title);
    swapIn(description, program.description, back.description);
    // Prepended, so the inverse splices run in reverse order and each one undoes its own splice on
    // the list that splice left behind.
    for (const Splice& change : splices)
        back.splices.prepend(splice(program.statements, change));
    return back;
}

ProgramDelta ProgramDelta::after(const ProgramDelta& earlier) const {
    ProgramDelta both = *this;
    both.id = id ? id : earlier.id;
    both.type = type ? type : earlier.type;
    both.icon = icon ? icon : earlier.icon;
    both.title = title ? title : earlier.title;
    both.description = description ? description : earlier.description;
    // Fields set by this delta win over earlier's; splices run earlier's first, then this delta's.
    both.splices = earlier.splices + splices;
    return both;
}

ProgramDelta ProgramDelta::replacing(const Program& from, const Program& to) {
    ProgramDelta change;
    if (from.id != to.id)
        change.id = to.id;
    if (from.type != to.type)
        change.type = to.type;
    if (from.icon != to.icon)
        change.icon = to.icon;
    if (from.title != to.title)
        change.title = to.title;
    if (from.description != to.description)
        change.description = to.description;
    // Lists count as the same only when they share storage; equal contents in separate storage
    // still produce a full replacement splice.
    const bool sameList =
        from.statements.size() == to.statements.size() && from.statements.constData() == to.statements.constData();
    if (!sameList)
        change.splices << Splice{0, from.statements.size(), to.statements};
    return change;
}

// Counts only inserted blocks; field changes add nothing.
qsizetype ProgramDelta::heldBlocks() const {
    qsizetype count = 0;
    for (const Splice& change : splices)
        count += change.inserted.size();
    return count;
}

} // namespace quillmarsh
