// render.cpp: from a parsed patch to an audio file, through grainhost::Host.
//
// Order of work, one function per stage (PatchBuilder): settings and overrides, the output name
// checked; every file read (inputs, file buffers); events scheduled; the host, buffers and boxes
// made in file order (a failure stops the render, as in a host); signals and connections wired;
// output routes; event inlets and the patch's notes checked; the chain started; then the vector
// loop. Everything runs on the calling thread, which is both the message and the audio thread here.
// build_patch() is all of that up to the vector loop; grainhost play builds its patch with it and runs
// the vectors in its audio callback (play.cpp).
#include "render.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

#include "audio_file.hpp"
#include "checks.hpp"
#include "shapes.hpp"
#include "signals.hpp"

namespace ghtool {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_at(const Patch &p, int line, const std::string &what) {
    throw PatchError(p.file + ":" + std::to_string(line) + ": " + what);
}

std::string describe(const BoxDecl &b) { return "box '" + b.id + "' (" + b.class_name + ")"; }

} // namespace

// Shows console lines and information lists as a host console does: the box, then the line.
class ConsoleView {
public:
    ConsoleView(const ConsoleSink &sink, bool quiet) : sink_(sink), quiet_(quiet) {}

    void name_box(grainhost::BoxId id, const std::string &name) { names_[id] = name; }
    void set_progress(class Progress *p) { progress_ = p; }
    void set_tap(ConsoleTap *t) { tap_ = t; }
    // Before any other line on the terminal (a note): the progress bar and the tap's status line
    // make room.
    void before_line();

    // `creating`: the patch id of the box being created, for the lines its creation routine posts
    // before the host has given the box to us (or when it gives none).
    void drain(grainhost::Host &h, const std::vector<grainhost::BoxId> &boxes, const std::string &creating = "");

private:
    std::string who(grainhost::BoxId id, const std::string &creating) const {
        auto it = names_.find(id);
        if (it != names_.end())
            return it->second;
        return creating.empty() ? "#" + std::to_string(id) : creating;
    }
    void emit(const std::string &text, bool is_error);

    ConsoleSink sink_;
    bool quiet_;
    std::map<grainhost::BoxId, std::string> names_;
    class Progress *progress_ = nullptr;
    ConsoleTap *tap_ = nullptr;
};

// A one-line bar on a terminal, drawn at most ten times a second once the render has run a second.
class Progress {
public:
    Progress(std::ostream *out, bool enabled, int64_t total, double sample_rate, double after)
        : out_(out), enabled_(enabled), total_(total), sr_(sample_rate), after_(after), start_(Clock::now()) {}

    void update(int64_t done) {
        if (!enabled_)
            return;
        auto now = Clock::now();
        double elapsed = std::chrono::duration<double>(now - start_).count();
        if (elapsed < after_ || (shown_ && now - last_ < std::chrono::milliseconds(100)))
            return;
        last_ = now;
        shown_ = true;
        double frac = total_ > 0 ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
        int width = 30, fill = static_cast<int>(frac * width);
        double speed = elapsed > 0.0 ? static_cast<double>(done) / sr_ / elapsed : 0.0;
        std::ostringstream s;
        s << "\r[" << std::string(static_cast<size_t>(fill), '#')
          << std::string(static_cast<size_t>(width - fill), '.') << "] " << std::setw(3)
          << static_cast<int>(frac * 100.0) << "%  " << std::fixed << std::setprecision(1)
          << static_cast<double>(done) / sr_ << " / " << static_cast<double>(total_) / sr_
          << " s  elapsed " << elapsed << " s  " << speed << "x real time";
        *out_ << s.str() << std::flush;
    }
    ~Progress() { clear(); } // a fault's message starts on a clean line too
    // Removes the bar so that a console line or the summary starts on a clean line.
    void clear() {
        if (shown_) {
            *out_ << "\r\033[K" << std::flush;
            shown_ = false;
        }
    }

private:
    std::ostream *out_;
    bool enabled_;
    int64_t total_;
    double sr_;
    double after_; // seconds of rendering before the bar first shows
    Clock::time_point start_, last_{};
    bool shown_ = false;
};

void ConsoleView::before_line() {
    if (progress_)
        progress_->clear();
    if (tap_)
        tap_->before_line();
}

void ConsoleView::emit(const std::string &text, bool is_error) {
    before_line();
    if (!quiet_ || is_error || !sink_.lines_is_status)
        *sink_.lines << text << '\n';
    if (is_error && !sink_.lines_is_status)
        *sink_.status << text << '\n';
}

void ConsoleView::drain(grainhost::Host &h, const std::vector<grainhost::BoxId> &boxes,
                        const std::string &creating) {
    auto lines = h.console();
    if (!lines.empty()) {
        h.clear_console();
        for (auto &l : lines) {
            std::string text = l.box == 0 ? l.text : who(l.box, creating) + ": " + l.text;
            if (l.is_error)
                text = (l.box == 0 ? "error: " : who(l.box, creating) + ": error: ") + l.text;
            emit(text, l.is_error);
            if (tap_)
                tap_->line(text, l.is_error);
        }
    }
    for (auto id : boxes) {
        auto lists = h.lists(id);
        if (lists.empty())
            continue;
        h.clear_lists(id);
        for (auto &l : lists) {
            if (tap_ && !tap_->list(who(id, ""), l.outlet, l.atoms))
                continue;
            std::string text = who(id, "") + ": outlet " + std::to_string(l.outlet) + ":";
            for (auto &a : l.atoms)
                text += " " + a.str();
            emit(text, false);
        }
    }
}

namespace {

std::string number_text(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// A dust's rate is at most half the sample rate (an impulse on every other sample): its start,
// its breakpoints, and the targets of ramps into its inlet.
void check_dust_rate(const Patch &p, int line, double rate, double sr, const std::string &what) {
    if (rate > sr / 2.0)
        fail_at(p, line, "expected " + what + " from 0 to " + number_text(sr / 2.0) +
                             " Hz (half the sample rate), got " + number_text(rate));
}

// The generator that each `ramp` event glides (nullptr for the other events): the one const, line,
// expline or dust signal into the ramp's inlet. None or several there, or a target that the signal
// cannot take, is a fault at the ramp's line.
std::vector<Generator *> ramp_targets(const Patch &p, std::map<std::pair<grainhost::BoxId, int>, Feed> &feeds,
                                      const std::map<std::string, grainhost::BoxId> &ids, double sr) {
    for (auto &f : p.feeds) {
        if (f.signal.kind != SignalDef::Kind::Dust)
            continue;
        check_dust_rate(p, f.line, f.signal.value, sr, "a dust rate");
        for (auto &b : f.signal.points)
            check_dust_rate(p, f.line, b.value, sr, "a dust rate");
    }
    std::vector<Generator *> targets(p.events.size(), nullptr);
    for (size_t i = 0; i < p.events.size(); ++i) {
        const Event &e = p.events[i];
        if (e.kind != Event::Kind::Ramp)
            continue;
        const FeedDecl *found = nullptr;
        size_t index = 0, position = 0;
        std::string lines;
        int count = 0;
        for (auto &f : p.feeds) {
            if (f.box != e.box || f.inlet != e.inlet)
                continue;
            const SignalDef::Kind k = f.signal.kind;
            if (k == SignalDef::Kind::Const || k == SignalDef::Kind::Line || k == SignalDef::Kind::ExpLine ||
                k == SignalDef::Kind::Dust) {
                found = &f;
                index = position;
                lines += (count++ ? ", " : "") + std::to_string(f.line);
            }
            ++position;
        }
        const std::string into = "signal into inlet " + std::to_string(e.inlet) + " of " + describe(*p.box(e.box)) +
                                 " to ramp";
        if (count == 0)
            fail_at(p, e.line, "expected a const, line, expline or dust " + into + ", got none");
        if (count > 1)
            fail_at(p, e.line, "expected one const, line, expline or dust " + into + ", got " +
                                   std::to_string(count) + " (lines " + lines + ")");
        const SignalDef &s = found->signal;
        const std::string at = " at line " + std::to_string(found->line);
        if (s.kind == SignalDef::Kind::ExpLine && !(s.value > 0.0 ? e.value > 0.0 : e.value < 0.0))
            fail_at(p, e.line, std::string("expected a ramp target ") + (s.value > 0.0 ? "above" : "below") +
                                   " 0 for the expline" + at + ", got " + number_text(e.value));
        if (s.kind == SignalDef::Kind::Dust) {
            if (e.value < 0.0)
                fail_at(p, e.line, "expected a ramp target of 0 Hz or more for the dust" + at + ", got " +
                                       number_text(e.value));
            check_dust_rate(p, e.line, e.value, sr, "a ramp target for the dust" + at);
        }
        targets[i] = feeds.at({ids.at(e.box), e.inlet}).generators[index].get();
    }
    return targets;
}

// The vector that play refills from the sound card's input channel `channel` before every vector.
const float *adc_channel(const std::vector<std::vector<float>> *adc, int channel, const Patch &p, int line) {
    if (!adc)
        fail_at(p, line, "expected --input adc=FILE to feed `adc` signals (the sound card's input in grainhost play)");
    if (static_cast<size_t>(channel) > adc->size())
        fail_at(p, line, "expected an input channel from 1 to " + std::to_string(adc->size()) + " of the sound card, got " +
                             std::to_string(channel));
    return (*adc)[static_cast<size_t>(channel - 1)].data();
}

// render has no sound card: its `adc CHANNEL` signals play channel CHANNEL of the file given with
// --input adc=FILE (an input named adc, declared here unless the patch declares one).
void adc_from_file(Patch &p, const std::vector<std::pair<std::string, std::string>> &inputs) {
    const FeedDecl *first = nullptr;
    for (auto &f : p.feeds)
        if (f.signal.kind == SignalDef::Kind::Adc && !first)
            first = &f;
    if (!first)
        return;
    bool given = false;
    for (auto &[name, path] : inputs)
        given = given || name == "adc";
    if (!p.input("adc")) {
        if (!given)
            fail_at(p, first->line, "expected --input adc=FILE to feed `adc` signals in grainhost render (the sound "
                                    "card's input is for grainhost play)");
        p.inputs.push_back({"adc", "", first->line});
    }
    for (auto &f : p.feeds)
        if (f.signal.kind == SignalDef::Kind::Adc) {
            f.signal.kind = SignalDef::Kind::Input;
            f.signal.input = "adc";
        }
}

std::string db_text(double peak) {
    if (!(peak > 0.0))
        return "-inf";
    std::ostringstream s;
    s << std::fixed << std::setprecision(1) << 20.0 * std::log10(peak);
    return s.str();
}

} // namespace

BuiltPatch::BuiltPatch() = default;
BuiltPatch::~BuiltPatch() = default;

namespace {

// build_patch in its stages, in the order they run: each stage reads what the earlier ones left in
// the members. Notes found before the host exists (files, events past the end) are kept and shown
// once the console view is there, before the boxes' own lines.
class PatchBuilder {
public:
    PatchBuilder(Patch &p, const RenderOptions &opt, const ConsoleSink &sink, BuiltPatch &out,
                 const std::vector<std::vector<float>> *adc)
        : p(p), opt(opt), sink(sink), out(out), adc(adc) {}

    void settings();        // rate, vector, duration; command-line inputs; the output name checked
    void read_files();      // every file, charged against the memory limit, channels checked
    void schedule_events(); // events in time order; those past the end noted and dropped
    void make_boxes();      // the host, buffers, boxes in file order
    void wire();            // signals into inlets, connections
    void route_outputs();   // which outlets reach which output channels
    void check_events();    // event inlets, ramps, the patch's own notes (and --strict)
    void start_chain();

private:
    [[noreturn]] void fail(int line, const std::string &what) const { fail_at(p, line, what); }
    void charge(int64_t samples, int line);
    void need(const std::string &path, int line, bool input);
    void check_file_buffer(const BufferSource &src, int line);
    std::vector<float> samples_of(const BufferSource &src);
    // Ctrl-C, SIGTERM or SIGHUP: the preparation gives up between two of its steps (each a few
    // milliseconds: files are read and shapes made in pieces), the render between two vectors.
    void give_up_if_interrupted() const {
        if (opt.stop && *opt.stop)
            throw PatchError("grainhost: interrupted; " + opt.output + " not written");
    }

    Patch &p;
    const RenderOptions &opt;
    const ConsoleSink &sink;
    BuiltPatch &out;
    const std::vector<std::vector<float>> *adc;

    double sr = 0.0;
    int vs = 0;
    int64_t total = 0;
    int64_t vectors = 0;
    int channels = 0;
    std::set<std::string> overridden; // input files named on the command line, not in the patch
    int64_t held = 0;                 // samples of buffers and input files counted so far
    std::set<std::string> input_files; // files whose samples inputs play (kept after the boxes)
    std::vector<std::pair<std::string, std::string>> notes; // where, what: shown once the host runs
};

void PatchBuilder::settings() {
    sr = opt.sample_rate ? *opt.sample_rate : p.sample_rate.value_or(default_sample_rate);
    vs = opt.vector_size ? *opt.vector_size : p.vector_size.value_or(default_vector_size);
    PatchTime dur_time = opt.duration ? *opt.duration : p.duration.value_or(PatchTime{PatchTime::Unit::Seconds, default_duration_s});
    total = dur_time.samples(sr);
    const std::string dur_where = opt.duration ? std::string("grainhost: --duration")
                                : p.duration ? p.file + ":" + std::to_string(p.duration_line)
                                             : p.file;
    // A fault of --duration is one of the command line (exit status 2).
    auto duration_fault = [&](const std::string &what) {
        if (opt.duration)
            throw UsageError(dur_where + ": " + what);
        throw PatchError(dur_where + ": " + what);
    };
    if (total < 1)
        duration_fault("expected a duration of at least one sample");
    // Times are at most a day long; a day in samples depends on the rate, so it is checked here.
    const int64_t day = static_cast<int64_t>(86400.0 * sr);
    if (total > day)
        duration_fault("expected a duration of at most a day (" + std::to_string(day) + " samples at " +
                       std::to_string(static_cast<int64_t>(sr)) + " Hz), got " + std::to_string(total) + " samples");

    // An impulse train gives one rising edge per period only while a period holds at least two
    // samples (a 0 before the 1): above half the rate periods would merge or vanish.
    for (auto &f : p.feeds)
        if (f.signal.kind == SignalDef::Kind::Impulse && f.signal.value > sr / 2.0) {
            std::ostringstream hz;
            hz << f.signal.value;
            fail_at(p, f.line, "expected an impulse frequency of at most half the sample rate (" +
                                   std::to_string(static_cast<int64_t>(sr / 2.0)) + (static_cast<int64_t>(sr) % 2 ? ".5" : "") +
                                   " Hz at " + std::to_string(static_cast<int64_t>(sr)) + " Hz), got " + hz.str());
        }

    for (auto &[name, path] : opt.inputs) {
        if (name.empty()) {
            if (p.inputs.size() != 1)
                throw PatchError("--input " + path + ": expected NAME=FILE, since " + p.file + " has " +
                                 std::to_string(p.inputs.size()) + " inputs");
            p.inputs[0].path = path;
            overridden.insert(path);
            continue;
        }
        InputDecl *in = p.input(name);
        if (!in) {
            std::string names;
            for (auto &i : p.inputs)
                names += (names.empty() ? "" : ", ") + i.name;
            throw PatchError("--input " + name + "=" + path + ": expected the name of an input of " + p.file +
                             (names.empty() ? " (it has none)" : " (" + names + ")"));
        }
        in->path = path;
        overridden.insert(in->path);
    }

    // A name that cannot take the render (a folder, a protected file, no such folder) is refused
    // before anything is read or made; the writer checks it again when it opens the file.
    if (!opt.output.empty()) {
        (void)output_format(opt.output, opt.bits);
        (void)output_target(opt.output);
    }
}

// Buffers and input files live in memory for the whole render: their samples are counted, and a
// patch that needs more than max_held_samples is refused before anything large is made.
void PatchBuilder::charge(int64_t samples, int line) {
    held += samples;
    if (held > max_held_samples)
        fail(line, "expected at most " + std::to_string(max_held_samples) +
                 " samples of buffers and input files in all (1 GiB), got " + std::to_string(held) +
                 " up to this line");
}

// Reads a file the patch or the command line names (once, however often it is named), with its notes.
void PatchBuilder::need(const std::string &path, int line, bool input) {
    std::map<std::string, AudioData> &files = out.files;
    if (files.count(path))
        return;
    try {
        files.emplace(path, read_audio(path, max_held_samples - held, opt.stop));
    } catch (const AudioError &err) {
        // The line that names the file, unless the command line named it.
        if (line == 0)
            throw;
        throw AudioError(p.file + ":" + std::to_string(line) + ": " + err.what());
    }
    give_up_if_interrupted();
    const AudioData &d = files.at(path);
    charge(d.frames * d.channels, line);
    if (d.truncated)
        notes.emplace_back(path, "shorter than its header says (cut short?); using the " +
                        std::to_string(d.frames) + " frames it holds");
    if (input && d.frames == 0)
        notes.emplace_back(path, "holds no frames; plays as silence");
}

// Every buffer from a file holds a copy of one channel of it.
void PatchBuilder::check_file_buffer(const BufferSource &src, int line) {
    const AudioData &d = out.files.at(src.path);
    if (src.channel > d.channels)
        fail(line, "expected a channel from 1 to " + std::to_string(d.channels) + " of " + src.path + ", got " +
                 std::to_string(src.channel));
    if (d.frames < 1 || d.frames > max_buffer_frames)
        fail(line, "expected an audio file of 1 to " + std::to_string(max_buffer_frames) + " frames for a buffer, got " +
                 std::to_string(d.frames) + " in " + src.path);
    charge(d.frames, line);
}

void PatchBuilder::read_files() {
    for (auto &b : p.buffers)
        if (!b.source.from_file)
            charge(b.source.shape.frames, b.line);
    std::map<std::string, int64_t> resized; // largest resize per buffer name: one copy lives at a time
    for (auto &e : p.events) {
        if ((e.kind == Event::Kind::BufferCreate || e.kind == Event::Kind::BufferReplace) && !e.source.from_file) {
            charge(e.source.shape.frames, e.line);
        } else if (e.kind == Event::Kind::BufferResize && e.frames > resized[e.buffer]) {
            charge(e.frames - resized[e.buffer], e.line);
            resized[e.buffer] = e.frames;
        }
    }

    for (auto &i : p.inputs)
        need(i.path, overridden.count(i.path) ? 0 : i.line, true);
    for (auto &b : p.buffers)
        if (b.source.from_file)
            need(b.source.path, b.line, false);
    for (auto &e : p.events)
        if ((e.kind == Event::Kind::BufferCreate || e.kind == Event::Kind::BufferReplace) && e.source.from_file)
            need(e.source.path, e.line, false);

    out.notes = std::make_unique<NoteLog>(sink.status, opt.quiet, opt.strict);

    // Inputs play from the file's own samples, channels interleaved: no copy.
    std::set<std::string> rate_noted;
    for (auto &f : p.feeds) {
        if (f.signal.kind != SignalDef::Kind::Input)
            continue;
        const InputDecl *in = p.input(f.signal.input);
        const AudioData &d = out.files.at(in->path);
        if (f.signal.channel > d.channels)
            fail(f.line, "expected a channel from 1 to " + std::to_string(d.channels) + " of " + in->path +
                             ", got " + std::to_string(f.signal.channel));
        input_files.insert(in->path);
        if (d.sample_rate != static_cast<int>(sr) && rate_noted.insert(in->name).second)
            notes.emplace_back(in->path, "recorded at " + std::to_string(d.sample_rate) +
                                             " Hz, played sample for sample at " +
                                             std::to_string(static_cast<int>(sr)) + " Hz");
    }

    for (auto &b : p.buffers)
        if (b.source.from_file)
            check_file_buffer(b.source, b.line);
    for (auto &e : p.events)
        if ((e.kind == Event::Kind::BufferCreate || e.kind == Event::Kind::BufferReplace) && e.source.from_file)
            check_file_buffer(e.source, e.line);
}

void PatchBuilder::schedule_events() {
    // Events in time order (file order among equal vectors); those past the end never happen.
    using Due = BuiltPatch::Due;
    std::vector<Due> &due = out.due;
    vectors = (total + vs - 1) / vs;
    for (size_t i = 0; i < p.events.size(); ++i) {
        int64_t s = p.events[i].at.first_sample(sr);
        int64_t v = s / vs + (s % vs != 0 ? 1 : 0);
        if (v >= vectors) {
            const std::string where = p.file + ":" + std::to_string(p.events[i].line);
            const std::string end = "the end of the render (" + std::to_string(total) + " samples)";
            // Events act at vector boundaries: one due inside the last vector would act at the
            // boundary after it, which the render never reaches.
            if (s >= total)
                notes.emplace_back(where, "at or after " + end + "; not applied");
            else
                notes.emplace_back(where, "due at sample " + std::to_string(s) + ", so at the vector boundary at sample " +
                                std::to_string(v * vs) + ", past " + end + "; not applied");
            continue;
        }
        due.push_back({v, i});
    }
    std::stable_sort(due.begin(), due.end(), [](const Due &a, const Due &b) { return a.vector < b.vector; });
}

// The samples of a buffer are made when needed and handed to the host, which keeps its own copy:
// the renderer drops its copy at once (for the buffers of events, once the event is applied), so
// at no time are two copies of the buffers held (only one buffer for the moment it is handed over).
std::vector<float> PatchBuilder::samples_of(const BufferSource &src) {
    std::vector<float> v = src.from_file ? out.files.at(src.path).channel(src.channel) : make_shape(src.shape, opt.stop);
    give_up_if_interrupted();
    return v;
}

void PatchBuilder::make_boxes() {
    grainhost::HostOptions hopt;
    hopt.search_path = opt.search_path;
    out.host = std::make_unique<grainhost::Host>(hopt);
    grainhost::Host &h = *out.host;
    out.view = std::make_unique<ConsoleView>(sink, opt.quiet);
    ConsoleView &view = *out.view;
    // Notes of the renderer go to the terminal, on a line of their own when the bar (or play's
    // status line) is drawn.
    NoteLog &note_log = *out.notes;
    note_log.before_each([v = &view] { v->before_line(); });
    for (auto &[where, what] : notes)
        note_log.add(where, what);

    // Classes that read the sample rate when a box is created (the ring length of carvell~ in ms)
    // must see the patch's rate: start an empty chain at that rate before creating any box.
    h.dsp_start(static_cast<float>(sr), vs);
    h.dsp_stop();

    for (auto &b : p.buffers)
        h.buffer_create(b.name, samples_of(b.source), 1);
    std::vector<std::vector<float>> &event_data = out.event_data;
    event_data.resize(p.events.size());
    for (auto &d : out.due) {
        auto &e = p.events[d.index];
        if (e.kind == Event::Kind::BufferCreate || e.kind == Event::Kind::BufferReplace)
            event_data[d.index] = samples_of(e.source);
    }
    // Files read for buffers only are done with.
    for (auto it = out.files.begin(); it != out.files.end();)
        it = input_files.count(it->first) ? std::next(it) : out.files.erase(it);

    std::map<std::string, grainhost::BoxId> &ids = out.ids;
    std::vector<grainhost::BoxId> &all_boxes = out.all_boxes;
    for (auto &b : p.boxes) {
        auto id = h.create(b.class_name, b.args);
        if (id)
            view.name_box(*id, b.id);
        view.drain(h, all_boxes, b.id);
        if (!id) {
            std::string args;
            for (auto &a : b.args)
                args += " " + a.str();
            fail(b.line, "could not create " + b.class_name + args + " (box '" + b.id + "')");
        }
        ids[b.id] = *id;
        all_boxes.push_back(*id);
    }
}

void PatchBuilder::wire() {
    grainhost::Host &h = *out.host;
    auto box_of = [&](const std::string &id) { return out.ids.at(id); };
    std::map<std::pair<grainhost::BoxId, int>, Feed> &feeds = out.feeds;
    for (auto &f : p.feeds) {
        auto id = box_of(f.box);
        int n = h.signal_inlets(id);
        if (f.inlet > n)
            fail(f.line, "expected a signal inlet from 1 to " + std::to_string(n) + " of " +
                             describe(*p.box(f.box)) + ", got " + std::to_string(f.inlet));
        auto &feed = feeds[{id, f.inlet}];
        feed.box = id;
        feed.inlet = f.inlet;
        InputSamples data;
        if (f.signal.kind == SignalDef::Kind::Input) {
            const AudioData &d = out.files.at(p.input(f.signal.input)->path);
            data = {d.samples.data() + (f.signal.channel - 1), static_cast<size_t>(d.frames),
                    static_cast<size_t>(d.channels)};
        }
        if (f.signal.kind == SignalDef::Kind::Adc)
            data = {adc_channel(adc, f.signal.channel, p, f.line), static_cast<size_t>(vs), 1};
        feed.generators.push_back(make_generator(f.signal, sr, data));
    }
    // A connection made twice is one connection, as in a patcher: the second is noted and ignored.
    std::map<std::tuple<std::string, int, std::string, int>, int> connected; // -> line
    for (auto &c : p.connects) {
        auto src = box_of(c.src), dst = box_of(c.dst);
        int outs = h.signal_outlets(src), ins = h.signal_inlets(dst);
        if (c.outlet > outs)
            fail(c.line, "expected a signal outlet from 1 to " + std::to_string(outs) + " of " +
                             describe(*p.box(c.src)) + ", got " + std::to_string(c.outlet));
        if (c.inlet > ins)
            fail(c.line, "expected a signal inlet from 1 to " + std::to_string(ins) + " of " +
                             describe(*p.box(c.dst)) + ", got " + std::to_string(c.inlet));
        auto key = std::make_tuple(c.src, c.outlet, c.dst, c.inlet);
        if (auto seen = connected.find(key); seen != connected.end()) {
            out.notes->add(p.file + ":" + std::to_string(c.line),
                           "box '" + c.src + "' outlet " + std::to_string(c.outlet) + " already feeds box '" + c.dst +
                             "' inlet " + std::to_string(c.inlet) + " (line " + std::to_string(seen->second) +
                             "); the same connection again is ignored");
            continue;
        }
        // The host refuses a connection only for a cycle here (boxes, outlet and inlet are checked
        // above, duplicates just now): the new one closes it when its destination already feeds,
        // directly or through other boxes, its source.
        if (!h.connect(src, c.outlet, dst, c.inlet))
            fail(c.line, c.src == c.dst ? "expected a connection that closes no cycle: box '" + c.src +
                                              "' cannot feed itself"
                                        : "expected a connection that closes no cycle: box '" + c.dst +
                                              "' already feeds box '" + c.src + "'");
        connected.emplace(key, c.line);
    }
}

void PatchBuilder::route_outputs() {
    grainhost::Host &h = *out.host;
    auto box_of = [&](const std::string &id) { return out.ids.at(id); };
    std::vector<Route> &routes = out.routes;
    channels = p.channels.value_or(0);
    if (p.outputs.empty()) {
        if (p.boxes.empty())
            throw PatchError(p.file + ": expected at least one box to render");
        auto id = out.all_boxes.back();
        for (int k = 1; k <= h.signal_outlets(id); ++k)
            routes.push_back({k - 1, id, k, 1.0f});
        if (routes.empty())
            fail(p.boxes.back().line, "expected a box with signal outlets as the last box, or an `output` statement");
        if (!p.channels)
            channels = static_cast<int>(routes.size());
        routes.erase(std::remove_if(routes.begin(), routes.end(), [&](const Route &r) { return r.channel >= channels; }),
                     routes.end());
    } else {
        int highest = 0;
        for (auto &o : p.outputs) {
            auto id = box_of(o.box);
            int outs = h.signal_outlets(id);
            if (o.channel == 0) {
                if (outs < 1)
                    fail(o.line, "expected a box with signal outlets, got " + describe(*p.box(o.box)));
                for (int k = 1; k <= outs; ++k)
                    routes.push_back({k - 1, id, k, static_cast<float>(o.gain)});
                highest = std::max(highest, outs);
            } else {
                if (o.outlet > outs)
                    fail(o.line, "expected a signal outlet from 1 to " + std::to_string(outs) + " of " +
                                     describe(*p.box(o.box)) + ", got " + std::to_string(o.outlet));
                routes.push_back({o.channel - 1, id, o.outlet, static_cast<float>(o.gain)});
                highest = std::max(highest, o.channel);
            }
            if (p.channels && highest > *p.channels)
                fail(o.line, "expected output channels from 1 to " + std::to_string(*p.channels) +
                                 " (the `channels` setting), got " + std::to_string(highest));
        }
        if (!p.channels)
            channels = highest;
    }
}

void PatchBuilder::check_events() {
    for (auto &e : p.events) {
        if (e.kind != Event::Kind::Float && e.kind != Event::Kind::Bang)
            continue;
        int n = std::max(1, out.host->signal_inlets(out.ids.at(e.box)));
        if (e.inlet > n)
            fail(e.line, "expected an inlet from 1 to " + std::to_string(n) + " of " + describe(*p.box(e.box)) +
                             ", got " + std::to_string(e.inlet));
    }

    out.ramps = ramp_targets(p, out.feeds, out.ids, sr);

    for (auto &n : check_patch(p))
        out.notes->add(p.file + ":" + std::to_string(n.line), n.text);
    out.notes->stop_if_strict(opt.output);
}

void PatchBuilder::start_chain() {
    grainhost::Host &h = *out.host;
    for (auto &[key, feed] : out.feeds)
        h.feed(feed.box, feed.inlet);
    h.dsp_start(static_cast<float>(sr), vs);
    for (auto &[key, feed] : out.feeds)
        feed.vec = h.input(feed.box, feed.inlet);
    out.view->drain(h, out.all_boxes);

    out.patch = &p;
    out.sr = sr;
    out.vs = vs;
    out.total = total;
    out.vectors = vectors;
    out.channels = channels;
}

// Copies `frames` interleaved frames of the mix into the file's block, non-finite samples as 0,
// counting them, the clipped samples and each channel's peak. No branch on the sample values: loud
// material crosses 1.0 at random, which a branch would mispredict half the time.
void take_frames(const float *mix, int64_t frames, int channels, float *dst, RenderResult &r) {
    for (int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            float x = mix[static_cast<size_t>(i * channels + c)];
            if (!std::isfinite(x)) {
                ++r.nonfinite;
                x = 0.0f;
            }
            const double a = std::fabs(static_cast<double>(x));
            r.clipped += a > 1.0 ? 1 : 0;
            double &peak = r.peak[static_cast<size_t>(c)];
            peak = std::max(peak, a);
            *dst++ = x;
        }
    }
}

} // namespace

void build_patch(Patch &p, const RenderOptions &opt, const ConsoleSink &sink, BuiltPatch &out,
                 const std::vector<std::vector<float>> *adc) {
    PatchBuilder b(p, opt, sink, out, adc);
    b.settings();
    b.read_files();
    b.schedule_events();
    b.make_boxes();
    b.wire();
    b.route_outputs();
    b.check_events();
    b.start_chain();
}

void BuiltPatch::apply(size_t i) {
    const Event &e = patch->events[i];
    if (e.kind == Event::Kind::Ramp) {
        const int64_t samples = e.glide.samples(sr);
        if (glide)
            glide(ramps[i], e.value, samples);
        else
            ramps[i]->glide(e.value, samples);
        return;
    }
    apply_event(e, event_data[i], patch->file + ":" + std::to_string(e.line));
    // The host keeps its own copy of a buffer's samples: ours goes at once.
    if (e.kind == Event::Kind::BufferCreate || e.kind == Event::Kind::BufferReplace)
        std::vector<float>().swap(event_data[i]);
}

void BuiltPatch::apply_event(const Event &e, const std::vector<float> &samples, const std::string &where) {
    grainhost::Host &h = *host;
    auto box_of = [&](const std::string &id) { return ids.at(id); };
    switch (e.kind) {
    case Event::Kind::Send: h.send(box_of(e.box), e.selector, e.atoms); break;
    case Event::Kind::Float: h.send_float(box_of(e.box), e.inlet, e.value); break;
    case Event::Kind::Bang: h.send_bang(box_of(e.box), e.inlet); break;
    case Event::Kind::Disable: h.set_disabled(box_of(e.box), true); break;
    case Event::Kind::Enable: h.set_disabled(box_of(e.box), false); break;
    case Event::Kind::BufferCreate: h.buffer_create(e.buffer, samples, 1); break;
    case Event::Kind::BufferReplace:
        if (!h.buffer_exists(e.buffer))
            notes->add(where, "no buffer~ " + e.buffer + " to replace; made a new one");
        h.buffer_replace(e.buffer, samples, 1);
        break;
    case Event::Kind::BufferResize:
    case Event::Kind::BufferDelete:
        if (!h.buffer_exists(e.buffer)) {
            notes->add(where, "no buffer~ " + e.buffer + "; nothing to " +
                                  (e.kind == Event::Kind::BufferResize ? "resize" : "delete"));
            break;
        }
        if (e.kind == Event::Kind::BufferResize)
            h.buffer_resize(e.buffer, e.frames);
        else
            h.buffer_delete(e.buffer);
        break;
    case Event::Kind::Ramp: break; // apply(): ramps glide the generators found when the patch was built
    }
}

void BuiltPatch::fill_feeds() {
    for (auto &[key, feed] : feeds) {
        std::fill(feed.vec, feed.vec + vs, 0.0f);
        for (auto &g : feed.generators)
            g->add_to(feed.vec, vs);
    }
}

void BuiltPatch::mix(float *out) const {
    std::fill(out, out + static_cast<size_t>(vs) * static_cast<size_t>(channels), 0.0f);
    for (auto &rt : routes) {
        const float *src = host->output(rt.box, rt.outlet);
        float *m = out + rt.channel;
        for (int i = 0; i < vs; ++i)
            m[static_cast<size_t>(i) * static_cast<size_t>(channels)] += rt.gain * src[i];
    }
}

void BuiltPatch::drain() { view->drain(*host, all_boxes); }

void BuiltPatch::set_tap(ConsoleTap *tap) { view->set_tap(tap); }

RenderResult render(Patch &p, const RenderOptions &opt, const ConsoleSink &sink) {
    adc_from_file(p, opt.inputs);
    BuiltPatch b;
    build_patch(p, opt, sink, b);
    grainhost::Host &h = *b.host;
    ConsoleView &view = *b.view;
    NoteLog &note_log = *b.notes;
    const double sr = b.sr;
    const int vs = b.vs;
    const int64_t total = b.total, vectors = b.vectors;
    const int channels = b.channels;
    const auto &due = b.due;
    const OutputFormat format = output_format(opt.output, opt.bits);
    auto interrupted = [&] { return opt.stop && *opt.stop; };

    check_output_size(opt.output, format, total, channels, static_cast<int>(std::lround(sr)));
    AudioWriter writer(opt.output, channels, static_cast<int>(std::lround(sr)), format);
    RenderResult r;
    r.frames = total;
    r.channels = channels;
    r.sample_rate = sr;
    r.peak.assign(static_cast<size_t>(channels), 0.0);

    const int64_t block_frames = std::max<int64_t>(vs, 8192 / vs * vs);
    std::vector<float> block(static_cast<size_t>(block_frames) * static_cast<size_t>(channels));
    std::vector<float> mix(static_cast<size_t>(vs) * static_cast<size_t>(channels));
    int64_t in_block = 0, done = 0;
    size_t next_event = 0;
    Progress progress(sink.status, opt.progress && !opt.quiet, total, sr, opt.progress_after);
    view.set_progress(&progress);
    const auto start = Clock::now();

    for (int64_t v = 0; v < vectors; ++v) {
        if (interrupted()) {
            progress.clear();
            throw PatchError("grainhost: interrupted; " + opt.output + " not written");
        }
        while (next_event < due.size() && due[next_event].vector == v)
            b.apply(due[next_event++].index);
        note_log.stop_if_strict(opt.output);
        b.fill_feeds();
        h.run_vector();
        b.drain();
        b.mix(mix.data());
        const int64_t take = std::min<int64_t>(vs, total - done);
        take_frames(mix.data(), take, channels, block.data() + in_block * channels, r);
        in_block += take;
        done += take;
        if (in_block + vs > block_frames || done == total) {
            writer.write(block.data(), in_block);
            in_block = 0;
        }
        progress.update(done);
    }
    progress.clear();
    view.set_progress(nullptr);
    if (h.lists_dropped() > 0)
        note_log.add("", std::to_string(h.lists_dropped()) +
                                      " information lists were lost (more than the host captures in one vector)");
    h.dsp_stop();
    // Known only now: a channel that stayed at 0 from the first sample to the last.
    for (int c = 0; c < channels; ++c)
        if (r.peak[static_cast<size_t>(c)] == 0.0)
            note_log.add(p.file, "output channel " + std::to_string(c + 1) + " is silent: every sample is 0");
    note_log.stop_if_strict(opt.output); // the temporary file goes with the writer
    r.notes = note_log.count();
    writer.commit();
    r.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

std::string summary_line(const RenderResult &r) {
    std::ostringstream s;
    double secs = static_cast<double>(r.frames) / r.sample_rate;
    s << std::fixed << std::setprecision(3) << secs << " s (" << r.frames << " frames), " << r.channels
      << " ch, " << std::setprecision(0) << r.sample_rate << " Hz; peak";
    for (size_t c = 0; c < r.peak.size(); ++c)
        s << (c ? " / " : " ") << db_text(r.peak[c]);
    s << " dBFS";
    if (r.notes)
        s << "; " << r.notes << (r.notes == 1 ? " note" : " notes");
    if (r.clipped)
        s << "; " << r.clipped << " clipped samples";
    if (r.nonfinite)
        s << "; " << r.nonfinite << " non-finite samples written as 0";
    double speed = r.wall_seconds > 0.0 ? secs / r.wall_seconds : 0.0;
    s << "; " << std::setprecision(1) << speed << "x real time";
    return s.str();
}

} // namespace ghtool
