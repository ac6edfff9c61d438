// cli.cpp: option parsing, the built-in demo, and the top of the program: read the patch, render,
// print the summary, map faults to an exit status.
#include "cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "audio_file.hpp"
#if GH_PLAY
#include "play.hpp"
#endif

#ifndef GRAINHOST_VERSION
#error "GRAINHOST_VERSION comes from the build (the project version)"
#endif

namespace ghtool {

// The demo goes through the same checks as any patch file. `buffer env hann 1024` makes the `env`
// that both boxes name as envelope slot 0, so no "no statement makes buffer~" note appears.
// carvell~'s ring length is written as 2000.0, so the only whole number is the output count 2 and
// no "reads N as the output count" note appears.
const char *const demo_patch = R"(# grainhost built-in demo: a cloud of sine grains, granulated again live.
samplerate 44100
duration 6s

buffer env hann 1024

# brindel~: sine grains at 25 per second, random pitch, place and length.
box cloud brindel~ env 2
signal cloud 1 impulse 25
signal cloud 2 noise 220 1320 seed 11
float cloud 4 0.25
signal cloud 5 noise 40 160 seed 12
signal cloud 6 noise 0 1 seed 13

# carvell~: granulates the cloud with a 2 s memory, grains reading up to a second back,
# transposed by up to an octave either way.
box echo carvell~ env 2 2000.0
connect cloud 1 echo 1
signal echo 2 impulse 18
signal echo 3 noise 50 1000 seed 21
signal echo 4 noise 0.5 2 seed 22
signal echo 5 const 0.35
signal echo 6 noise 60 240 seed 23
signal echo 7 noise 0 1 seed 24

# Both for three seconds; the echo's memory freezes at 2.5 s and it goes on alone from 3 s,
# granulating what it holds. The cloud's grains from 3 s on have amplitude 0, so the ones still
# sounding end with their envelopes rather than being cut.
output 1 cloud 1 gain 0.7
output 2 cloud 2 gain 0.7
output 1 echo 1
output 2 echo 2
at 2500ms send echo freeze 1
at 3s float cloud 4 0
)";

// The exit statuses listed here are the ones run() returns: 2 for a parse or usage fault, 1 for
// any other caught exception, 0 otherwise.
std::string help_text() {
    return "usage: grainhost render [PATCH] [options]\n"
           "       grainhost play [PATCH] [options]     (grainhost play --help)\n"
           "       grainhost --help | --version\n"
           "\n"
           "Renders PATCH (a grainhost patch file) offline to an audio file; with no PATCH, renders\n"
           "the built-in demo to grainhost-demo.wav.\n"
           "\n"
           "options:\n"
           "  -o, --output FILE     output file; .wav, .flac or .aiff (default: PATCH's name, .wav)\n"
           "  -b, --bits N          16, 24 or 32 (32-bit float); default 32 (FLAC: 24)\n"
           "  -d, --duration TIME   render this long: 4s, 250ms or 44100smp\n"
           "  -r, --rate HZ         sample rate (replaces the patch's samplerate)\n"
           "      --vector N        vector size in samples (replaces the patch's vectorsize)\n"
           "  -i, --input NAME=FILE play FILE through the patch's input NAME; --input FILE\n"
           "                        replaces a patch's only input; adc=FILE feeds `adc` signals\n"
           "      --log FILE        write the boxes' console lines and lists to FILE\n"
           "  -q, --quiet           show only errors\n"
           "      --strict          treat notes as errors: exit 1 and write nothing\n"
           "      --path DIR        look for externals (<class>.so) in DIR first (repeatable)\n"
           "  -h, --help            this text\n"
           "      --version         the version\n"
           "\n"
           "Exit status: 0 on success, 1 when the render fails, 2 for a wrong command line.\n";
}

namespace {

// This is the only state a signal handler touches. A volatile sig_atomic_t is the type a handler
// may write. run() hands its address to the render as options.stop, and the render polls it.
volatile std::sig_atomic_t interrupted = 0;

// The handler only raises the flag and does nothing else, so the render stops at its next check
// rather than inside the handler.
extern "C" void on_interrupt(int) { interrupted = 1; }


// The name goes in the current folder, not the patch's. For example, "songs/drone.patch" gives
// "drone.wav" and "a.b.c" gives "a.b.wav". A leading dot is not an extension, so ".hidden" gives
// ".hidden.wav".
std::string default_output(const std::string &patch) {
    if (patch.empty())
        return "grainhost-demo.wav";
    auto slash = patch.rfind('/');
    std::string base = slash == std::string::npos ? patch : patch.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0)
        base = base.substr(0, dot);
    return base + ".wav";
}

} // namespace

// parse_command_line() lets this PatchError reach run(), which turns it into exit status 2.
void usage_error(const std::string &what) { throw PatchError("grainhost: " + what); }

// Only words starting with "--" are split at their first '='. "--output=a=b.wav" gives word
// "--output" and value "a=b.wav". "-b=16" stays one word and is later refused as an unknown
// option.
bool OptionWords::next() {
    if (next_ >= args_.size())
        return false;
    word_ = args_[next_++];
    has_inline_ = false;
    if (word_.rfind("--", 0) == 0) {
        auto eq = word_.find('=');
        if (eq != std::string::npos) {
            inline_value_ = word_.substr(eq + 1);
            word_ = word_.substr(0, eq);
            has_inline_ = true;
        }
    }
    return true;
}

// Without an inline value, the next word is taken whatever it looks like, so "-o -q" makes "-q"
// the output file.
std::string OptionWords::value(const std::string &what) {
    if (has_inline_)
        return inline_value_;
    if (next_ >= args_.size())
        usage_error("expected " + what + " after " + word_);
    return args_[next_++];
}

// strtod must use the whole word, so "16k" and "" are refused. Writing the range test as !(d >= lo
// && d <= hi) also refuses NaN, for which both comparisons are false.
double OptionWords::number(const std::string &what, double lo, double hi, bool whole) {
    std::string v = value(what);
    char *end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !(d >= lo && d <= hi) || (whole && d != std::floor(d)))
        usage_error("expected " + what + " after " + word_ + ", got '" + v + "'");
    return d;
}

// The split is at the first '='. "take.wav" becomes ("", "take.wav") and "mic=take.wav" becomes
// ("mic", "take.wav"). "=take.wav" and "mic=" are refused. A file whose own name holds '=' is
// therefore read as NAME=FILE.
void add_input(const std::string &option, const std::string &value,
               std::vector<std::pair<std::string, std::string>> &inputs) {
    auto eq = value.find('=');
    if (eq == std::string::npos)
        inputs.emplace_back("", value);
    else if (eq == 0 || eq + 1 == value.size())
        usage_error("expected NAME=FILE after " + option + ", got '" + value + "'");
    else
        inputs.emplace_back(value.substr(0, eq), value.substr(eq + 1));
}

// GRAINHOST_PATH is split at ':' and empty pieces are skipped, so "a::b:" adds "a" and "b". The
// build's externals folder is always added last.
void add_usual_search_path(std::vector<std::string> &search_path) {
    if (const char *env = std::getenv("GRAINHOST_PATH")) {
        std::string list = env;
        size_t from = 0;
        // Using <= rather than < lets the piece after the last colon be read. With a trailing
        // colon, from becomes size + 1 and the loop ends.
        while (from <= list.size()) {
            size_t colon = list.find(':', from);
            if (colon == std::string::npos)
                colon = list.size();
            if (colon > from)
                search_path.push_back(list.substr(from, colon - from));
            from = colon + 1;
        }
    }
    search_path.push_back(GRAINHOST_EXTERNALS_DIR);
}

// With no words the default What::Help is returned. After "render", options and the patch may come
// in any order. A repeated option overwrites the earlier value, except -i and --path, which add to
// a list. -h or --version returns at once, but only if no earlier word has already thrown.
Command parse_command_line(const std::vector<std::string> &args) {
    Command c;
    if (args.empty())
        return c;
    size_t i = 0;
    if (args[0] == "--help" || args[0] == "-h")
        return c;
    if (args[0] == "--version") {
        c.what = Command::What::Version;
        return c;
    }
    if (args[0] != "render")
        usage_error("expected 'render', 'play', --help or --version, got '" + args[0] + "'");
    c.what = Command::What::Render;
    ++i;
    bool have_patch = false;
    OptionWords w(args, i);
    while (w.next()) {
        const std::string &a = w.word();
        auto value = [&](const std::string &what) { return w.value(what); };
        auto number = [&](const std::string &what, double lo, double hi) { return w.number(what, lo, hi); };
        if (a == "-h" || a == "--help") {
            c.what = Command::What::Help;
            return c;
        } else if (a == "--version") {
            c.what = Command::What::Version;
            return c;
        } else if (a == "-o" || a == "--output") {
            c.options.output = value("an output file");
            c.output_given = true;
            if (c.options.output.empty())
                usage_error("expected an output file after " + a);
        } else if (a == "-b" || a == "--bits") {
            // The range check comes first and turns "abc" or 40 into one message. The exact set
            // then refuses values such as 20.
            double b = number("16, 24 or 32", 16, 32);
            if (b != 16 && b != 24 && b != 32)
                usage_error("expected 16, 24 or 32 after " + a);
            c.options.bits = static_cast<int>(b);
        } else if (a == "-d" || a == "--duration") {
            std::string v = value("a duration");
            auto t = parse_time(v);
            // parse_time() gives nothing both for bad syntax and for a time too long.
            // time_beyond_a_day() only chooses which message is shown.
            if (!t && time_beyond_a_day(v))
                usage_error("expected a duration of at most a day (86400s) after " + a + ", got '" + v + "'");
            if (!t)
                usage_error("expected a duration such as 4s, 250ms or 44100smp after " + a + ", got '" + v + "'");
            if (t->value <= 0.0)
                usage_error("expected a duration above 0 after " + a + ", got '" + v + "'");
            c.options.duration = *t;
        } else if (a == "-r" || a == "--rate") {
            double hz = number("a sample rate in Hz (a whole number from 1000 to 768000)", 1000, 768000);
            if (hz != std::floor(hz))
                usage_error("expected a sample rate in Hz (a whole number from 1000 to 768000) after " + a);
            c.options.sample_rate = hz;
        } else if (a == "--vector") {
            // The number is not asked to be whole here, so the cast comparison below catches
            // 256.5. The 1..8192 range keeps the cast to int in bounds.
            double n = number("a vector size from 1 to 8192", 1, 8192);
            if (n != static_cast<int>(n))
                usage_error("expected a whole vector size after " + a);
            c.options.vector_size = static_cast<int>(n);
        } else if (a == "-i" || a == "--input") {
            add_input(a, value("NAME=FILE or FILE"), c.options.inputs);
        } else if (a == "--log") {
            c.log_path = value("a log file");
        } else if (a == "-q" || a == "--quiet") {
            c.options.quiet = true;
        } else if (a == "--strict") {
            c.options.strict = true;
        } else if (a == "--path") {
            c.options.search_path.push_back(value("a folder"));
        } else if (a.size() > 1 && a[0] == '-') {
            usage_error("unknown option '" + a + "' (see grainhost --help)");
        } else if (!have_patch) {
            c.patch = a;
            have_patch = true;
        } else {
            usage_error("expected one patch file, got '" + c.patch + "' and '" + a + "'");
        }
    }
    // The usual folders are added only when --path gave some, so without --path the list stays
    // empty.
    if (!c.options.search_path.empty())
        add_usual_search_path(c.options.search_path);
    // The default is worked out after every word is read, so the patch may come after its options.
    if (c.options.output.empty())
        c.options.output = default_output(c.patch);
    return c;
}

namespace {

// Whether two names lead to one file: the same device and inode when both exist (hard and symbolic
// links included), else the same resolved name (an output not written yet).
bool same_file(const std::string &a, const std::string &b) {
    // stat fails for a name that does not exist yet, such as an output not yet written.
    struct stat sa {}, sb {};
    const bool ha = ::stat(a.c_str(), &sa) == 0, hb = ::stat(b.c_str(), &sb) == 0;
    if (ha && hb)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // If one file exists and the other does not, they cannot be one file.
    if (ha != hb)
        return false;
    const std::string ra = resolved_name(a);
    // An empty resolved name means the name could not be resolved, and it is never taken as a
    // match.
    return !ra.empty() && ra == resolved_name(b);
}

// The log is opened (and emptied) before the render: it must be none of the files the render reads
// or writes. Throws UsageError before anything is written.
void check_log_path(const Command &c, const Patch &p) {
    // refuse() throws UsageError, which run() turns into exit status 2 before the log is opened.
    auto refuse = [&](const std::string &what) {
        throw UsageError("grainhost: --log " + c.log_path +
                         ": expected a file other than the patch, its audio files and the output; it is " + what);
    };
    if (!c.patch.empty() && same_file(c.log_path, c.patch))
        refuse("the patch");
    // The list covers every audio file the render may read: the patch's inputs, the -i files, and
    // buffers or events loaded from files.
    std::vector<std::string> audio;
    for (auto &i : p.inputs)
        audio.push_back(i.path);
    for (auto &[name, path] : c.options.inputs)
        audio.push_back(path);
    for (auto &b : p.buffers)
        if (b.source.from_file)
            audio.push_back(b.source.path);
    for (auto &e : p.events)
        if (e.source.from_file)
            audio.push_back(e.source.path);
    for (auto &f : audio)
        if (same_file(c.log_path, f))
            refuse("the audio file " + f);
    if (same_file(c.log_path, c.options.output))
        refuse("the output");
}

} // namespace

// "play" is handled before parsing, because its words follow its own option rules.
int run(const std::vector<std::string> &args) {
    if (!args.empty() && args[0] == "play") {
#if GH_PLAY
        return run_play(std::vector<std::string>(args.begin() + 1, args.end()));
#else
        std::cerr << "grainhost: this grainhost was built without play (configured with -DGH_PLAY=OFF)\n";
        return 2;
#endif
    }
    Command c;
    try {
        // A fault in the words ends the program with status 2 before any file is read.
        c = parse_command_line(args);
    } catch (const PatchError &e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    if (c.what == Command::What::Help) {
        std::cout << help_text();
        return 0;
    }
    if (c.what == Command::What::Version) {
        std::cout << "grainhost " << GRAINHOST_VERSION << '\n';
        return 0;
    }
    try {
        // The demo is parsed from the string under the name "(demo)", so notes about it point
        // there.
        Patch patch = c.patch.empty() ? parse_patch(demo_patch, "(demo)", "") : read_patch(c.patch);
        std::ofstream log;
        // By default both console lines and status go to stderr. With --log, lines go to the file
        // and are no longer marked as status.
        ConsoleSink sink{&std::cerr, &std::cerr, true};
        if (!c.log_path.empty()) {
            // This check must come before log.open(), because opening with trunc empties the file
            // at once.
            check_log_path(c, patch);
            (void)output_target(c.options.output); // a bad output leaves no log behind either
            log.open(c.log_path, std::ios::trunc);
            if (!log)
                throw PatchError(c.log_path + ": cannot write the log");
            sink.lines = &log;
            sink.lines_is_status = false;
        }
        // The progress bar is shown only when stderr is a terminal, so output piped to a file
        // stays free of it.
        c.options.progress = isatty(2) != 0;
        // Ctrl-C, a kill or a closed terminal ends the render between two steps of its preparation
        // or two vectors, so that the temporary file is removed and nothing is left under the
        // output name.
        // A signal ignored when the program starts stays ignored (nohup, a background job).
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) // SIGHUP: the terminal closed
            if (std::signal(sig, on_interrupt) == SIG_IGN)
                std::signal(sig, SIG_IGN);

        c.options.stop = &interrupted;
        RenderResult r = render(patch, c.options, sink);
        // --quiet hides the summary on stderr but not in the log.
        if (!c.options.quiet) {
            std::cerr << "grainhost: wrote " << c.options.output << ": " << summary_line(r) << '\n';
        }
        // A failed write to the log is reported, but the render has already succeeded, so the
        // status stays 0.
        if (log.is_open()) {
            log << "grainhost: wrote " << c.options.output << ": " << summary_line(r) << '\n';
            log.flush();
            if (!log)
                std::cerr << "grainhost: " << c.log_path << ": cannot write the log\n";
        }
        // Even under --quiet, a demo render says where its file went, since no file name was
        // given.
        if (c.patch.empty() && c.options.quiet)
            std::cerr << "grainhost: wrote the demo to " << c.options.output << '\n';
        return 0;
    } catch (const UsageError &e) {
        std::cerr << e.what() << '\n';
        return 2;
    } catch (const PatchError &e) {
        std::cerr << e.what() << '\n';
    } catch (const AudioError &e) {
        std::cerr << e.what() << '\n';
    } catch (const std::bad_alloc &) {
        std::cerr << "grainhost: out of memory\n";
    } catch (const std::exception &e) {
        std::cerr << "grainhost: " << e.what() << '\n';
    }
    return 1;
}

} // namespace ghtool
