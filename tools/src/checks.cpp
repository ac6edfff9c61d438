// checks.cpp: the notes about a patch that need no rendering, from what brindel~ and carvell~ do
// with their creation arguments and messages (docs/brindel.md, docs/carvell.md), and the note log.
#include "checks.hpp"

#include <algorithm>
#include <set>

namespace ghtool {

namespace {

using grainhost::Atom;

bool is_grain_class(const std::string &c) { return c == "brindel~" || c == "carvell~"; }

bool renders_outputs(int32_t n) { return n == 1 || n == 2 || n == 4 || n == 6 || n == 8; }

// brindel~ makes 1 outlet for a count of 1 or less, 2, 4, 6, and 8 for 7 or more, rounding up.
int brindel_outlets(int32_t n) { return n <= 1 ? 1 : n == 2 ? 2 : n <= 4 ? 4 : n <= 6 ? 6 : 8; }

// Names that some statement binds to a buffer~: `buffer`, `at TIME buffer`, and `replace` (which
// makes one when the name has none).
std::set<std::string> made_buffers(const Patch &p) {
    std::set<std::string> names;
    for (auto &b : p.buffers)
        names.insert(b.name);
    for (auto &e : p.events)
        if (e.kind == Event::Kind::BufferCreate || e.kind == Event::Kind::BufferReplace)
            names.insert(e.buffer);
    return names;
}

std::string no_buffer(const std::string &name, const std::string &use) {
    return "no statement makes buffer~ '" + name + "' (" + use + ")";
}

void check_box(const BoxDecl &b, const std::set<std::string> &made, std::vector<Note> &out) {
    const bool brindel = b.class_name == "brindel~";
    auto note = [&](const std::string &text) { out.push_back({b.line, text}); };

    // Envelope slot 0: brindel~ takes its last symbol argument, carvell~ only a symbol that comes
    // first; any other symbol is dropped without a word from the box.
    const Atom *slot0 = nullptr;
    for (size_t k = 0; k < b.args.size(); ++k) {
        const Atom &a = b.args[k];
        if (a.type != Atom::Type::Symbol)
            continue;
        if (brindel) {
            if (slot0)
                note("argument '" + slot0->s + "' is ignored: brindel~ names envelope slot 0 after its last "
                     "symbol argument");
            slot0 = &a;
        } else if (k == 0) {
            slot0 = &a;
        } else {
            note("argument '" + a.s + "' is ignored: carvell~ takes the envelope buffer~ name as its first "
                 "argument only");
        }
    }
    if (slot0 && !made.count(slot0->s))
        note(no_buffer(slot0->s, "envelope slot 0 of box '" + b.id + "'"));

    // The output count: the last whole number (2 without one).
    std::vector<int32_t> counts;
    for (auto &a : b.args)
        if (a.type == Atom::Type::Long)
            counts.push_back(a.l);
    const int32_t outputs = counts.empty() ? 2 : counts.back();
    if (brindel) {
        if (!renders_outputs(outputs)) {
            const int n = brindel_outlets(outputs);
            note("brindel~ renders 1, 2, 4, 6 or 8 outputs; with " + std::to_string(outputs) + " its " +
                 (n == 1 ? std::string("outlet stays") : std::to_string(n) + " outlets stay") + " silent");
        }
        return;
    }
    // carvell~: a second whole number replaces the output count; the ring length in ms is a float.
    if (counts.size() > 1) {
        for (size_t k = 1; k < counts.size(); ++k)
            note("carvell~ reads " + std::to_string(counts[k]) + " as the output count in place of " +
                 std::to_string(counts[k - 1]) + "; a ring length in ms is a float: " +
                 std::to_string(counts[k]) + ".0");
        return;
    }
    if (!renders_outputs(outputs))
        note("carvell~ renders 1, 2, 4, 6 or 8 outputs; " + std::to_string(outputs) + " is replaced by 2");
}

void check_message(const Event &e, const BoxDecl &b, const std::set<std::string> &made, std::vector<Note> &out) {
    auto note = [&](const std::string &text) { out.push_back({e.line, text}); };
    if (e.selector == "setenv") {
        // "setenv SLOT NAME"; carvell~ also takes "setenv NAME" for slot 0.
        const Atom *name = e.atoms.size() == 2 ? &e.atoms[1]
                         : e.atoms.size() == 1 && b.class_name == "carvell~" ? &e.atoms[0]
                                                                               : nullptr;
        if (name && name->type == Atom::Type::Symbol && !made.count(name->s))
            note(no_buffer(name->s, "\"setenv\" to box '" + b.id + "'"));
    } else if (e.selector == "envbuffer" && !e.atoms.empty() && e.atoms[0].type == Atom::Type::Symbol) {
        const std::string &name = e.atoms[0].s;
        if (!made.count(name))
            note(no_buffer(name, "\"envbuffer\" takes a slot number and reads it as slot 0"));
        else
            note("\"envbuffer\" takes a slot number and reads '" + name +
                 "' as slot 0; \"setenv SLOT " + name + "\" names a slot");
    }
}

// A float into a signal inlet counts only while no signal is connected there: where a `signal`
// statement or a connection feeds the inlet, the float never counts.
void check_float(const Patch &p, const Event &e, std::vector<Note> &out) {
    for (auto &f : p.feeds)
        if (f.box == e.box && f.inlet == e.inlet) {
            out.push_back({e.line, "the float is ignored: inlet " + std::to_string(e.inlet) + " of box '" +
                                       e.box + "' is fed by the signal at line " + std::to_string(f.line)});
            return;
        }
    for (auto &c : p.connects)
        if (c.dst == e.box && c.inlet == e.inlet) {
            out.push_back({e.line, "the float is ignored: inlet " + std::to_string(e.inlet) + " of box '" +
                                       e.box + "' is fed by the connection at line " + std::to_string(c.line)});
            return;
        }
}

} // namespace

std::vector<Note> check_patch(const Patch &p) {
    std::vector<Note> notes;
    const std::set<std::string> made = made_buffers(p);
    for (auto &b : p.boxes)
        if (is_grain_class(b.class_name))
            check_box(b, made, notes);
    for (auto &e : p.events) {
        const BoxDecl *b = e.box.empty() ? nullptr : p.box(e.box);
        if (!b || !is_grain_class(b->class_name))
            continue;
        if (e.kind == Event::Kind::Send)
            check_message(e, *b, made, notes);
        else if (e.kind == Event::Kind::Float)
            check_float(p, e, notes);
    }
    std::stable_sort(notes.begin(), notes.end(), [](const Note &a, const Note &b) { return a.line < b.line; });
    return notes;
}

void NoteLog::add(const std::string &where, const std::string &text) {
    ++count_;
    if (!strict_ && quiet_)
        return;
    if (before_)
        before_();
    *out_ << (strict_ ? "grainhost: error: " : "grainhost: note: ") << where << (where.empty() ? "" : ": ") << text
          << '\n';
}

void NoteLog::stop_if_strict(const std::string &output) const {
    if (strict_ && count_ > 0)
        throw PatchError("grainhost: --strict: " + std::to_string(count_) + (count_ == 1 ? " note" : " notes") +
                         "; " + output + " not written");
}

} // namespace ghtool
