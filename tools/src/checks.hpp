// checks.hpp: what the renderer knows about brindel~ and carvell~ beyond what the host tells it,
// used to tell the patch author about mistakes that would otherwise render silently: a buffer~ name
// that no statement makes, an output count the class does not render, a whole number where
// carvell~'s ring length (a float) was meant, a float into an inlet a signal feeds. These are notes,
// not faults: the patch renders as written (the externals' behaviour does not change), unless
// `--strict` turns every note into an error. Single-threaded.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "patch.hpp"

namespace ghtool {

struct Note {
    int line = 0; // of the statement the note is about; 0: the patch as a whole
    std::string text;
};

// Every note about the patch that can be known before rendering, in line order.
std::vector<Note> check_patch(const Patch &patch);

// The renderer's notes: shown on `out` as "grainhost: note: WHERE: TEXT" (not with --quiet) and
// counted for the summary. With --strict a note is an error: it is shown as
// "grainhost: error: WHERE: TEXT" even with --quiet, and stop_if_strict() ends the render.
class NoteLog {
public:
    NoteLog(std::ostream *out, bool quiet, bool strict) : out_(out), quiet_(quiet), strict_(strict) {}

    // `where` is "FILE:LINE", "FILE", a path, or empty.
    void add(const std::string &where, const std::string &text);
    int count() const { return count_; }
    // Called before each note line is written (the renderer clears its progress bar there).
    void before_each(std::function<void()> f) { before_ = std::move(f); }
    // With --strict and at least one note: throws PatchError "grainhost: --strict: N notes; OUT not
    // written". The caller has written nothing under OUT yet (or writes into a temporary file).
    void stop_if_strict(const std::string &output) const;

private:
    std::ostream *out_;
    bool quiet_, strict_;
    int count_ = 0;
    std::function<void()> before_;
};

} // namespace ghtool
