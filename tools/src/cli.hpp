// cli.hpp: the command line of `grainhost`: `grainhost render [PATCH] [options]`, `--help`,
// `--version`. parse_command_line() only reads the words; run() does the work and returns the exit
// status (0 only on success).
#pragma once

#include <string>
#include <vector>

#include "render.hpp"

namespace ghtool {

struct Command {
    enum class What { Help, Version, Render };
    What what = What::Help;
    std::string patch;       // empty: the built-in demo
    std::string log_path;    // --log FILE
    bool output_given = false;
    RenderOptions options;
};

// Throws PatchError "grainhost: ..." for a word it cannot use.
Command parse_command_line(const std::vector<std::string> &args);

// The whole program: parses, renders, reports. args excludes argv[0].
int run(const std::vector<std::string> &args);

// ---- what render's and play's command lines share ------------------------------------------------
// A command line's words, one option at a time: an option's value is the next word or, for a long
// option, what follows '=' (`--bits=16`). Faults throw PatchError "grainhost: ...".
class OptionWords {
public:
    OptionWords(const std::vector<std::string> &args, size_t first) : args_(args), next_(first) {}
    bool next();                                 // moves to the next option or word; false at the end
    const std::string &word() const { return word_; } // the option without its "=value", or the word
    std::string value(const std::string &what);  // the option's value
    // A number from lo to hi (a whole one when `whole`).
    double number(const std::string &what, double lo, double hi, bool whole = false);

private:
    const std::vector<std::string> &args_;
    size_t next_;
    std::string word_, inline_value_;
    bool has_inline_ = false;
};

[[noreturn]] void usage_error(const std::string &what); // throws PatchError "grainhost: WHAT"
// `-i NAME=FILE` or `-i FILE` (the patch's only input), from the value of `option`.
void add_input(const std::string &option, const std::string &value,
               std::vector<std::pair<std::string, std::string>> &inputs);
// Folders given with --path are searched first; the usual ones (GRAINHOST_PATH, then the build's
// externals folder) go after them, since the host searches only the given folders.
void add_usual_search_path(std::vector<std::string> &search_path);

extern const char *const demo_patch; // the built-in demo, a patch like any other
std::string help_text();

} // namespace ghtool
