// play.cpp: `grainhost play`: the engine on the audio thread, the message loop, OSC control, the
// recording thread and the status line.
#include "play.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "audio_file.hpp"
#include "cli.hpp"
#include "osc.hpp"
#include "shapes.hpp"

namespace ghtool {

// The text of the built-in patch, which run_play reads under the name "(demo)" when no PATCH is
// given.
extern const char *const demo_patch; // cli.cpp

// ---- the engine (audio thread) ----------------------------------------------------------------

Engine::Engine(BuiltPatch &b, std::vector<std::vector<float>> &adc, bool stop_at_end, SpscRing<float> *record,
               bool prime)
    : b_(b), adc_(adc), vs_(b.vs), ch_(b.channels), in_ch_(static_cast<int>(adc.size())), stop_at_end_(stop_at_end),
      record_(record) {
    // Built once here, so that each vector hands try_run_vector the same callable; the vector
    // number it is given is ignored and before() does the work.
    before_hook_ = [this](uint64_t) { before(); };
    // Input staging, interleaved: vs_ frames of in_ch_ samples each. process() fills it from the
    // card and before() copies it out per channel.
    in_stage_.assign(static_cast<size_t>(vs_) * static_cast<size_t>(in_ch_), 0.0f);
    // The output queue holds two vectors of interleaved frames. run_one() and process() derive its
    // capacity in frames as fifo_.size() / ch_; for example, vs 64 with 2 channels gives 256
    // floats, which is 128 frames.
    fifo_.assign(2 * static_cast<size_t>(vs_) * static_cast<size_t>(ch_), 0.0f);
    // One vector of interleaved output, written by b_.mix() and then copied into the queue.
    mix_.assign(static_cast<size_t>(vs_) * static_cast<size_t>(ch_), 0.0f);
    // Priming is needed when the callback size is not a multiple of vs_. With --period 100 and vs
    // 64, an unprimed first callback computes one vector, plays its 64 frames, and then has
    // nothing for the last 36. With one vector queued ahead, those 36 frames come from the queue.
    if (prime)
        fifo_count_ = static_cast<size_t>(vs_); // one vector of silence ahead
}

// Runs inside try_run_vector before the vector is computed. Glides are started first, so they take
// effect in this vector. The adc_ channels, which build_patch was given, are filled before
// fill_feeds().
void Engine::before() {
    ControlCommand c;
    // Drains every command that control() has queued from the message thread since the last
    // vector.
    while (commands_.pop(c))
        c.generator->glide(c.value, c.glide);
    // De-interleaving: sample i of card channel k sits at in_stage_[i * in_ch_ + k]. With 2 input
    // channels, that is index 2i + k.
    for (int k = 0; k < in_ch_; ++k) {
        float *dst = adc_[static_cast<size_t>(k)].data();
        for (int i = 0; i < vs_; ++i)
            dst[i] = in_stage_[static_cast<size_t>(i) * static_cast<size_t>(in_ch_) + static_cast<size_t>(k)];
    }
    b_.fill_feeds();
}

void Engine::run_one() {
    // The capacity is 2 * vs_ frames, counted in frames rather than floats.
    const size_t cap = fifo_.size() / static_cast<size_t>(ch_); // frames
    // The write position is just past the frames still queued, wrapping at cap. For example, cap
    // 128, read 100 and count 40 give position 12.
    const size_t at = (fifo_read_ + fifo_count_) % cap;          // where this vector goes
    bool played = false;
    int64_t patch_frames = vs_;
    // With stop_at_end, once b_.vectors vectors have run, every later vector is silence that is
    // not recorded, and run_ stops advancing.
    if (!(stop_at_end_ && run_ >= static_cast<uint64_t>(b_.vectors))) {
        // When this returns false, no vector was computed and run_ is left unchanged, so the
        // patch's time does not advance.
        if (b_.host->try_run_vector(before_hook_)) {
            // The patch's time this vector starts at, for a recording cut at the duration.
            patch_frames = std::min<int64_t>(vs_, b_.total - static_cast<int64_t>(run_) * vs_);
            // Writes vs_ interleaved frames of ch_ channels into mix_.
            b_.mix(mix_.data());
            // A NaN or infinite sample would reach the speakers and poison the recording: 0, as
            // render writes it.
            for (auto &x : mix_)
                x = std::isfinite(x) ? x : 0.0f;
            played = true;
            ++run_;
            // Published for the message loop, which applies events once their vector is reached,
            // and for the status line and the closing report.
            vectors_.store(run_, std::memory_order_release);
            // Set right after the last vector, so the message loop leaves on finished() while the
            // card keeps getting silence.
            if (stop_at_end_ && run_ >= static_cast<uint64_t>(b_.vectors))
                finished_.store(true, std::memory_order_release);
        } else {
            // A buffer~ change holds the chain: this vector is silence, the patch's time waits.
            dropouts_.fetch_add(1, std::memory_order_relaxed);
            // The dropped vector still goes to the card and to the recording, as silence.
            std::fill(mix_.begin(), mix_.end(), 0.0f);
        }
        if (record_) {
            size_t frames = static_cast<size_t>(vs_);
            // Only a computed vector is cut short, and only when play stops at the end; the file
            // then ends exactly at the duration. Silence from a dropout is always recorded at full
            // length.
            if (stop_at_end_ && played)
                frames = static_cast<size_t>(std::max<int64_t>(0, patch_frames));
            // When push_all reports false, the frames are counted as lost instead. run_play then
            // reports a recording with gaps and returns 1.
            if (record_->push_all(mix_.data(), frames * static_cast<size_t>(ch_))) {
                // recorded_frames_ is the audio thread's own count; recorded_ is the copy the
                // message thread reads.
                recorded_frames_ += frames;
                recorded_.store(recorded_frames_, std::memory_order_relaxed);
            } else {
                record_lost_.fetch_add(frames, std::memory_order_relaxed);
            }
        }
    } else {
        // The path taken after the end: the card gets silence and nothing is recorded.
        std::fill(mix_.begin(), mix_.end(), 0.0f);
    }
    // Copies one frame at a time, so the copy wraps at cap in the middle of a vector.
    for (size_t i = 0; i < static_cast<size_t>(vs_); ++i) {
        const size_t slot = (at + i) % cap;
        std::copy_n(mix_.data() + i * static_cast<size_t>(ch_), ch_, fifo_.data() + slot * static_cast<size_t>(ch_));
    }
    // The frames just queued are handed out by the output part of process(), in this or later
    // callbacks.
    fifo_count_ += static_cast<size_t>(vs_);
}

// Called once per card callback with `frames` interleaved frames. It gathers the card's input into
// in_stage_, computes a vector each time a whole one has gathered, and pays out queued frames to
// `out`. The callback's time is then measured against its period.
void Engine::process(const float *in, float *out, size_t frames, bool xrun) {
    const auto t0 = std::chrono::steady_clock::now();
    if (xrun)
        xruns_.fetch_add(1, std::memory_order_relaxed);
    const size_t ch = static_cast<size_t>(ch_), inch = static_cast<size_t>(in_ch_);
    const size_t cap = fifo_.size() / ch;
    size_t i = 0;
    while (i < frames) {
        // A step never goes past the end of the callback, nor past the point where in_stage_ holds
        // a whole vector. A vector therefore always starts on a step boundary.
        const size_t take = std::min(frames - i, static_cast<size_t>(vs_ - in_fill_));
        if (inch > 0) {
            // Writes at the frame where the vector being gathered left off.
            float *dst = in_stage_.data() + static_cast<size_t>(in_fill_) * inch;
            // Without an input buffer, the staged input is zeros.
            if (in)
                std::copy_n(in + i * inch, take * inch, dst);
            else
                std::fill_n(dst, take * inch, 0.0f);
        }
        in_fill_ += static_cast<int>(take);
        // A full vector of input triggers run_one(). in_fill_ is reset afterwards, so before()
        // sees the whole vector.
        if (in_fill_ == vs_) {
            run_one();
            in_fill_ = 0;
        }
        // Queued frames go to the card; the queue always holds enough (one vector ahead when
        // primed), but a card that breaks its own callback size gets silence rather than garbage.
        for (size_t k = 0; k < take; ++k) {
            float *o = out + (i + k) * ch;
            if (fifo_count_ > 0) {
                // Takes the oldest queued frame, then advances the read index modulo cap.
                std::copy_n(fifo_.data() + fifo_read_ * ch, ch, o);
                fifo_read_ = (fifo_read_ + 1) % cap;
                --fifo_count_;
            } else {
                // An empty queue plays as silence, so stale frames are never sent to the card.
                std::fill_n(o, ch, 0.0f);
            }
        }
        i += take;
    }
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The callback's period. For example, 256 frames at 48000 Hz is 5.33 ms; a callback taking
    // 2.67 ms gives frac 0.5.
    const double period = static_cast<double>(frames) / b_.sr;
    const double frac = period > 0.0 ? dt / period : 0.0;
    // worst_at_ is a 0-based callback index; run_play prints it plus one.
    if (frac > worst_) {
        worst_ = frac;
        worst_at_ = callbacks_;
    }
    ++callbacks_;
    sum_ += frac;
    // The bins are thousandths of the period, and hist_ is indexed up to hist_bins itself. frac
    // 0.5 lands in bin 500, while any frac at or above hist_bins / 1000 lands in the last bin.
    ++hist_[static_cast<size_t>(std::min<double>(frac * 1000.0, hist_bins))];
    // An exponential average in which each callback weighs 0.05. It is shown as a percentage in
    // the status line.
    load_.store(static_cast<float>(0.95 * load_.load(std::memory_order_relaxed) + 0.05 * frac),
                std::memory_order_relaxed);
}

// run_play calls this after stream.stop(), when the audio thread no longer writes these fields.
Engine::Timing Engine::timing() const {
    Timing t;
    t.callbacks = callbacks_;
    t.worst = worst_;
    t.worst_at = worst_at_;
    t.mean = callbacks_ ? sum_ / static_cast<double>(callbacks_) : 0.0;
    // Bins from 1000 up hold the callbacks with frac of at least 1, meaning they took their whole
    // period or longer.
    for (int k = 1000; k <= hist_bins; ++k)
        t.over += hist_[static_cast<size_t>(k)];
    if (callbacks_) {
        // The smallest bin edge with at least 99.9% of the callbacks at or below it.
        const double want = 0.999 * static_cast<double>(callbacks_);
        uint64_t seen = 0;
        for (int k = 0; k <= hist_bins; ++k) {
            seen += hist_[static_cast<size_t>(k)];
            if (static_cast<double>(seen) >= want) {
                // The bin's upper edge is capped at worst_, so p999 never exceeds the worst. For
                // example, with 10000 callbacks the target is 9990; if bin 420 reaches it, p999 is
                // 0.421.
                t.p999 = std::min(static_cast<double>(k + 1) / 1000.0, worst_);
                break;
            }
        }
    }
    return t;
}

// ---- the command line -----------------------------------------------------------------------

std::string play_help_text() {
    // Printed to stdout by run_play for -h or --help, which exits with status 0.
    return "usage: grainhost play [PATCH] [options]\n"
           "       grainhost play --list-devices\n"
           "\n"
           "Plays PATCH (the built-in demo without one) in real time through the sound card, until\n"
           "Ctrl-C; events play at their time; `adc N` signals read the card's input channel N.\n"
           "\n"
           "options:\n"
           "      --list-devices    the audio devices, with their numbers\n"
           "      --device DEV      output (and input) device: a number or part of its name\n"
           "      --input-device DEV  input device, when it is another one\n"
           "  -r, --rate HZ         sample rate (replaces the patch's samplerate)\n"
           "      --vector N        vector size (replaces the patch's vectorsize)\n"
           "      --period N        frames per callback (default: the vector size, at least 64)\n"
           "      --latency TIME    latency asked of the card: 10ms, 0.02s\n"
           "  -d, --duration TIME   play this long, then stop\n"
           "      --once            play the patch's duration, then stop\n"
           "      --record FILE     record what is played (.wav, .flac, .aiff)\n"
           "  -b, --bits N          the recording's 16, 24 or 32 (float, the default) bits\n"
           "      --osc PORT        take OSC messages on this UDP port (see docs/play.md)\n"
           "      --osc-host ADDR   the address the OSC port listens on (default 127.0.0.1)\n"
           "      --osc-reply HOST:PORT  send information lists and console lines there\n"
           "      --voices          poll every box; the voice count in the status line only\n"
           "  -i, --input NAME=FILE play FILE through the patch's input NAME\n"
           "  -q, --quiet           show only errors\n"
           "      --path DIR        look for externals (<class>.so) in DIR first (repeatable)\n"
           "  -h, --help            this text\n"
           "\n"
           "Exit status: 0 when played (Ctrl-C included), 1 when it fails, 2 for a wrong command line.\n";
}

namespace {


} // namespace

// Reads the words of `grainhost play` in order into PlayOptions. Any fault goes through
// usage_error, and run_play turns a PatchError from here into exit status 2. -h returns at once,
// so words after it are not checked.
PlayOptions parse_play_command_line(const std::vector<std::string> &args) {
    PlayOptions o;
    bool have_patch = false;
    OptionWords w(args, 0);
    while (w.next()) {
        const std::string &a = w.word();
        // The word after the option; w.value reports the message when it is missing.
        auto value = [&](const std::string &what) { return w.value(what); };
        // A number from w.number within lo..hi, converted to int64_t.
        auto whole = [&](const std::string &what, double lo, double hi) {
            return static_cast<int64_t>(w.number(what, lo, hi, true));
        };
        // A time through parse_time, which per the header refuses anything longer than a day. The
        // message names the option and the word it got.
        auto time = [&](const std::string &what) {
            std::string v = value(what);
            auto t = parse_time(v);
            if (!t)
                usage_error("expected " + what + " such as 4s, 250ms or 44100smp after " + a + ", got '" + v + "'");
            return *t;
        };
        // Returns before the checks at the end, so `--once -d 1s -h` still prints help.
        if (a == "-h" || a == "--help") {
            o.help = true;
            return o;
        } else if (a == "--list-devices") {
            o.list_devices = true;
        } else if (a == "--device") {
            o.stream.device = value("a device number or name");
        } else if (a == "--input-device") {
            o.stream.input_device = value("a device number or name");
        } else if (a == "-r" || a == "--rate") {
            o.render.sample_rate = static_cast<double>(whole("a sample rate in Hz (a whole number from 1000 to 768000)", 1000, 768000));
        } else if (a == "--vector") {
            o.render.vector_size = static_cast<int>(whole("a vector size from 1 to 8192", 1, 8192));
        } else if (a == "--period") {
            o.period = static_cast<int>(whole("frames per callback from 1 to 65536", 1, 65536));
        } else if (a == "--latency") {
            PatchTime t = time("a latency");
            // Samples are refused because the latency is needed in seconds, and play's rate is not
            // known yet. The 10 s bound reads as 10000 for ms and 10 for s, so "250ms" passes and
            // becomes 0.25.
            if (t.unit == PatchTime::Unit::Samples || t.value > 10.0 * (t.unit == PatchTime::Unit::Millis ? 1000 : 1))
                usage_error("expected a latency in s or ms, at most 10 s, after " + a);
            o.stream.latency = t.unit == PatchTime::Unit::Millis ? t.value / 1000.0 : t.value;
        } else if (a == "-d" || a == "--duration") {
            o.render.duration = time("a duration");
        } else if (a == "--once") {
            o.once = true;
        } else if (a == "--record") {
            o.record = value("a file to record into");
            if (o.record.empty())
                usage_error("expected a file to record into after " + a);
        } else if (a == "-b" || a == "--bits") {
            // The range check lets only 16..32 through, and only three of those values are
            // accepted.
            int64_t b = whole("16, 24 or 32", 16, 32);
            if (b != 16 && b != 24 && b != 32)
                usage_error("expected 16, 24 or 32 after " + a);
            o.bits = static_cast<int>(b);
        } else if (a == "--osc") {
            o.osc_port = static_cast<int>(whole("a UDP port from 1 to 65535", 1, 65535));
        } else if (a == "--osc-host") {
            o.osc_host = value("an address to listen on");
        } else if (a == "--osc-reply") {
            // Checked here, so run_play can later split it again without checking the result.
            o.osc_reply = value("HOST:PORT");
            std::string h, p;
            if (!split_host_port(o.osc_reply, h, p))
                usage_error("expected HOST:PORT after " + a + ", got '" + o.osc_reply + "'");
        } else if (a == "--voices") {
            o.voices = true;
        } else if (a == "-i" || a == "--input") {
            add_input(a, value("NAME=FILE or FILE"), o.render.inputs);
        } else if (a == "-q" || a == "--quiet") {
            o.render.quiet = true;
        } else if (a == "--path") {
            o.render.search_path.push_back(value("a folder"));
        } else if (a.size() > 1 && a[0] == '-') {
            usage_error("unknown option '" + a + "' (see grainhost play --help)");
        } else if (!have_patch) {
            o.patch = a;
            have_patch = true;
        } else {
            usage_error("expected one patch file, got '" + o.patch + "' and '" + a + "'");
        }
    }
    // --once plays the patch's own duration and --duration replaces it, so only one of them may be
    // given.
    if (o.once && o.render.duration)
        usage_error("expected --once or --duration, not both");
    // A reply address is of no use without a port to take messages on.
    if (!o.osc_reply.empty() && !o.osc_port)
        usage_error("expected --osc PORT with --osc-reply");
    // add_usual_search_path is called only when at least one --path was given.
    if (!o.render.search_path.empty())
        add_usual_search_path(o.render.search_path);
    return o;
}

// ---- the message side -------------------------------------------------------------------------

namespace {

// Written only by on_stop_signal and polled by the message loop of run_play, which clears it
// before the handlers are installed.
volatile std::sig_atomic_t stop_requested = 0;
// The handler only sets the flag; all the stopping work is done by the loop that polls it.
extern "C" void on_stop_signal(int) { stop_requested = 1; }

// Writes the recording from its ring on a thread of its own: nothing is dropped while the ring
// has room (several seconds), and the file's writes never reach the audio thread.
class Recorder {
public:
    // writer_ is opened before the thread starts. The thread is started in the body, after every
    // member, stop_ and error_ included, has been initialized.
    Recorder(const std::string &path, int channels, int rate, OutputFormat format, size_t ring_samples)
        : ring_(ring_samples), writer_(path, channels, rate, format), channels_(static_cast<size_t>(channels)) {
        thread_ = std::thread([this] { loop(); });
    }
    // The destructor only joins the thread; commit() is left to the caller, which calls it only
    // when finish() returned no error.
    ~Recorder() { finish(); }
    SpscRing<float> &ring() { return ring_; }
    // Writes what is left, then stops the thread; the error of a failed write, if any.
    std::string finish() {
        // The joinable check means a second call does not join again and just returns error_
        // again.
        if (thread_.joinable()) {
            // Release ordering matters because run_play stops the stream first. Every push the
            // audio thread made is therefore visible to loop() once it sees stop_.
            stop_.store(true, std::memory_order_release);
            thread_.join();
        }
        return error_;
    }
    void commit() { writer_.commit(); }
    // Polled by run_play's message loop, which stops playing once a write has failed.
    bool failed() const { return failed_.load(std::memory_order_acquire); }

private:
    // stop_ is read before each pop. The thread leaves only when it saw stop_ set and the pop that
    // followed was empty, so everything pushed before finish() is written.
    void loop() {
        // Up to 8192 frames are taken per pop.
        std::vector<float> chunk(channels_ * 8192);
        for (;;) {
            const bool last = stop_.load(std::memory_order_acquire);
            size_t n = ring_.pop_some(chunk.data(), chunk.size());
            // After a write error, popped data is discarded rather than written, so the ring keeps
            // draining.
            if (n > 0 && error_.empty()) {
                try {
                    // n counts floats; the writer is given n / channels_ frames.
                    writer_.write(chunk.data(), static_cast<int64_t>(n / channels_));
                } catch (const std::exception &e) {
                    error_ = e.what();
                    failed_.store(true, std::memory_order_release);
                }
            }
            // The thread sleeps 10 ms only when the ring was empty, so a backlog is written
            // without pauses.
            if (n == 0) {
                if (last)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    SpscRing<float> ring_;
    AudioWriter writer_;
    size_t channels_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, failed_{false};
    std::string error_;
};

// Always fixed-point with the given decimals; the status line uses 1 decimal, the closing report
// 3.
std::string seconds_text(double s, int decimals) {
    std::ostringstream o;
    o << std::fixed << std::setprecision(decimals) << s;
    return o.str();
}

// A word of a patch statement made from an OSC argument: numbers typed as a patcher types them
// (an OSC integer is a long, a float keeps a point), texts quoted.
std::string patch_word(const OscArg &a) {
    // Produces text that parse_patch reads back as the same type of number.
    if (a.kind == OscArg::Kind::Number) {
        // NaN and both infinities all become "nan", so the reader refuses the statement with its
        // usual message.
        if (!std::isfinite(a.number))
            return "nan"; // refused by the reader, as in a patch
        char buf[64];
        if (a.is_int) {
            // An OSC integer prints without a point (3 gives "3"), so the reader takes it as a
            // long.
            std::snprintf(buf, sizeof buf, "%.0f", a.number);
            return buf;
        }
        // Nine significant digits; a float that prints without point or exponent gets ".0". For
        // example, 2.0 gives "2" and then "2.0", which keeps it a float; 1e+10 is left as it is.
        std::snprintf(buf, sizeof buf, "%.9g", a.number);
        std::string s = buf;
        if (s.find_first_of(".e") == std::string::npos)
            s += ".0";
        return s;
    }
    // Text is quoted with backslashes before " and \, as split_words expects. For example, a"b
    // becomes "a\"b", so blanks and # stay inside one word.
    std::string q = "\"";
    for (char c : a.text) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\"";
}

// Everything of the message thread during play.
class Player final : public ConsoleTap {
public:
    // Holds references to run_play's locals and lives for the whole message loop.
    Player(const PlayOptions &o, Patch &p, BuiltPatch &b, Engine &e, bool status_line)
        : o_(o), p_(p), b_(b), e_(e), status_line_(status_line) {}

    void set_reply(OscReply *r) { reply_ = r; }

    // ConsoleTap: lines and lists reach the terminal as in render, and the reply address.
    void before_line() override { clear_status(); }
    // Sends only to the reply address, under /console or /console/error; say() is what prints to
    // the terminal.
    void line(const std::string &text, bool is_error) override {
        if (reply_)
            reply_->send_text(is_error ? "/console/error" : "/console", text);
    }
    // A list whose first atom is the symbol "voices" records its second atom as the box's voice
    // count. With --voices, those lists are not sent to the reply address; every other list goes
    // there as /box/ID/outlet/N.
    bool list(const std::string &box, int outlet, const grainhost::Atoms &atoms) override {
        const bool voices = !atoms.empty() && atoms[0].type == grainhost::Atom::Type::Symbol && atoms[0].s == "voices";
        if (voices && atoms.size() >= 2)
            voices_[box] = atoms[1].type == grainhost::Atom::Type::Long ? atoms[1].l : static_cast<int>(atoms[1].f);
        if (voices && o_.voices)
            return false; // every vector: the status line shows it
        if (reply_)
            reply_->send_atoms("/box/" + box + "/outlet/" + std::to_string(outlet), atoms);
        return true;
    }

    // A console line of play itself (an OSC fault), to the terminal and the reply address.
    void say(const std::string &text, bool is_error) {
        clear_status();
        if (!o_.render.quiet || is_error)
            std::cerr << text << '\n';
        line(text, is_error);
    }

    void handle(const OscMessage &m);

    // Redrawn at most every 100 ms unless forced. \r returns to the line start and \033[K clears
    // what an older, longer line left behind.
    void status(bool force = false) {
        if (!status_line_)
            return;
        auto now = std::chrono::steady_clock::now();
        if (!force && now - last_status_ < std::chrono::milliseconds(100))
            return;
        last_status_ = now;
        std::ostringstream s;
        // Play time is vectors * vs / sr; for example, 1000 vectors of 64 at 48000 Hz show 1.3 s.
        s << "\r" << seconds_text(static_cast<double>(e_.vectors()) * b_.vs / b_.sr, 1) << " s  cpu "
          << std::setw(3) << static_cast<int>(std::lround(e_.load() * 100.0)) << "%  xruns " << e_.xruns();
        if (e_.dropouts())
            s << "  dropouts " << e_.dropouts();
        s << "  voices ";
        // "-" is shown until some box has reported voices; after that, the sum of the last count
        // from each box.
        if (voices_.empty()) {
            s << "-";
        } else {
            long n = 0;
            for (auto &[box, v] : voices_)
                n += v;
            s << n;
        }
        if (!o_.record.empty())
            s << "  rec " << seconds_text(static_cast<double>(e_.recorded()) / b_.sr, 1) << " s";
        s << "\033[K";
        std::cerr << s.str() << std::flush;
        shown_ = true;
    }
    // Erases the status line before other text goes to stderr, so the two never share a line;
    // shown_ avoids erasing when nothing is drawn.
    void clear_status() {
        if (shown_) {
            std::cerr << "\r\033[K" << std::flush;
            shown_ = false;
        }
    }

private:
    // Every OSC fault is an error, so it is printed even with --quiet and sent as /console/error.
    void osc_fault(const OscMessage &m, const std::string &why) { say("grainhost: osc " + m.path + ": " + why, true); }
    void patch_event(const OscMessage &m, const std::string &statement, const std::string &box);
    void inlet_value(const OscMessage &m, const std::string &box, int inlet);

    const PlayOptions &o_;
    Patch &p_;
    BuiltPatch &b_;
    Engine &e_;
    bool status_line_;
    OscReply *reply_ = nullptr;
    std::map<std::string, int> voices_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_status_{};
};

// Splits an OSC address after its first character, keeping empty parts. "/box/g/inlet/2" gives
// box, g, inlet, 2; "/" gives one empty part; "/box/" gives "box" and "".
std::vector<std::string> split_path(const std::string &path) {
    std::vector<std::string> parts;
    size_t from = 1;
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        parts.push_back(path.substr(from, slash - from));
        from = slash + 1;
    }
    return parts;
}

// Turns one OSC message into a patch statement, an inlet glide or a status reply. Each fault
// becomes one console error, and the message is then dropped.
void Player::handle(const OscMessage &m) {
    const auto parts = split_path(m.path);
    // A single argument that is neither a number nor a string refuses the whole message.
    for (auto &a : m.args)
        if (a.kind == OscArg::Kind::Other)
            return osc_fault(m, std::string("expected numbers and strings, got an argument of type '") + a.type + "'");
    // Each argument from `from` on becomes a patch word, preceded by a blank.
    auto words = [&](size_t from) {
        std::string w;
        for (size_t k = from; k < m.args.size(); ++k)
            w += " " + patch_word(m.args[k]);
        return w;
    };
    if (parts.size() >= 3 && parts[0] == "box") {
        const std::string &box = parts[1];
        // Only ids of the patch's own boxes are accepted.
        if (!b_.ids.count(box))
            return osc_fault(m, "no box '" + box + "' in the patch");
        const std::string &what = parts[2];
        if (parts.size() == 3 && what == "send") {
            if (m.args.empty())
                return osc_fault(m, "expected a selector and atoms (or a number)");
            return patch_event(m, "send " + box + words(0), box);
        }
        if (parts.size() == 3 && what == "float")
            return patch_event(m, "float " + box + words(0), box);
        if (parts.size() == 3 && what == "bang")
            return patch_event(m, "bang " + box + words(0), box);
        if (parts.size() == 3 && (what == "disable" || what == "enable")) {
            if (!m.args.empty())
                return osc_fault(m, "expected no arguments");
            return patch_event(m, what + " " + box, box);
        }
        // The inlet number must be all digits and 1..1024: "2x" and "" are refused.
        if (parts.size() == 4 && what == "inlet") {
            char *end = nullptr;
            long inlet = std::strtol(parts[3].c_str(), &end, 10);
            if (parts[3].empty() || *end != '\0' || inlet < 1 || inlet > 1024)
                return osc_fault(m, "expected an inlet number from 1, got '" + parts[3] + "'");
            return inlet_value(m, box, static_cast<int>(inlet));
        }
        return osc_fault(m, "expected /box/ID/send, /float, /bang, /disable, /enable or /inlet/N");
    }
    // The reply carries the play time as a float, then the vectors and xruns, each clipped to
    // INT32_MAX to fit a long atom.
    if (parts.size() == 1 && parts[0] == "status") {
        if (!reply_)
            return osc_fault(m, "expected --osc-reply HOST:PORT to answer to");
        grainhost::Atoms a;
        a.push_back(grainhost::Atom::flt(static_cast<float>(static_cast<double>(e_.vectors()) * b_.vs / b_.sr)));
        a.push_back(grainhost::Atom::lng(static_cast<int32_t>(std::min<uint64_t>(e_.vectors(), INT32_MAX))));
        a.push_back(grainhost::Atom::lng(static_cast<int32_t>(std::min<uint64_t>(e_.xruns(), INT32_MAX))));
        reply_->send_atoms("/status", a);
        return;
    }
    if (parts.size() == 3 && parts[0] == "buffer") {
        const std::string &name = parts[1], &what = parts[2];
        // The `at 0s` makes the reader turn the buffer statement into a BufferCreate event, the
        // single event patch_event needs.
        if (what == "create")
            return patch_event(m, "at 0s buffer " + name + words(0), "");
        if (what == "replace" || what == "resize")
            return patch_event(m, what + " " + name + words(0), "");
        if (what == "delete") {
            if (!m.args.empty())
                return osc_fault(m, "expected no arguments");
            return patch_event(m, "delete " + name, "");
        }
        return osc_fault(m, "expected /buffer/NAME/create, /replace, /resize or /delete");
    }
    // Any other address, an empty one included, ends here.
    osc_fault(m, "expected an address /box/ID/..., /buffer/NAME/... or /status (see docs/play.md)");
}

// The message as the patch statement it stands for, read by the patch reader (so it is checked
// as a patch line is), then applied as the patch's events are.
void Player::patch_event(const OscMessage &m, const std::string &statement, const std::string &box) {
    // For box events, a declaration "box ID osc~" comes first so the reader's check of boxes
    // declared above passes; only the event of `one` is used. For example, /box/g/float 0.5
    // becomes "box g osc~" followed by "float g 0.5".
    std::string text = box.empty() ? "" : "box " + box + " osc~\n";
    text += statement + "\n";
    Patch one;
    try {
        // The text is named "osc", so a fault reads "osc:LINE: expected ..."; the part before the
        // first ": " is cut off below.
        one = parse_patch(text, "osc", p_.dir);
    } catch (const PatchError &err) {
        std::string why = err.what();
        auto colon = why.find(": "); // "osc:LINE: expected ..."
        return osc_fault(m, colon == std::string::npos ? why : why.substr(colon + 2));
    }
    // Keeps to the single event the address stands for.
    if (one.events.size() != 1)
        return osc_fault(m, "expected one event");
    const Event &e = one.events[0];
    std::vector<float> samples;
    if (e.kind == Event::Kind::Float || e.kind == Event::Kind::Bang) {
        // The reader cannot count inlets, so they are checked here against the host. Counting at
        // least 1 lets inlet 1 reach a box with no signal inlets.
        const int n = std::max(1, b_.host->signal_inlets(b_.ids.at(box)));
        if (e.inlet > n)
            return osc_fault(m, "expected an inlet from 1 to " + std::to_string(n) + " of box '" + box + "', got " +
                                    std::to_string(e.inlet));
    }
    // Shapes and audio files are made or read here, and apply_event is given the samples.
    if (e.kind == Event::Kind::BufferCreate || e.kind == Event::Kind::BufferReplace) {
        try {
            if (!e.source.from_file) {
                samples = make_shape(e.source.shape);
            } else {
                // A file longer than max_buffer_frames is bounded by read_audio itself.
                AudioData d = read_audio(e.source.path, max_buffer_frames);
                if (e.source.channel > d.channels)
                    return osc_fault(m, "expected a channel from 1 to " + std::to_string(d.channels) + " of " +
                                            e.source.path + ", got " + std::to_string(e.source.channel));
                if (d.frames < 1)
                    return osc_fault(m, e.source.path + " holds no frames");
                samples = d.channel(e.source.channel);
            }
        } catch (const AudioError &err) {
            return osc_fault(m, err.what());
        }
    }
    // The label "osc /ADDRESS" names the source in any message apply_event produces.
    b_.apply_event(e, samples, "osc " + m.path);
}

// /box/ID/inlet/N VALUE [TIME]: the first generator that can glide (a `const`, `line`, `expline`
// or `dust`, as a `ramp` event glides them) that feeds the inlet goes to VALUE, at once or over
// TIME (ms as a number, or "2s", "250ms", "100smp"): in a straight line, exponentially for an
// expline, a dust's rate for a dust.
void Player::inlet_value(const OscMessage &m, const std::string &box, int inlet) {
    // The value must be finite and within ±3.4e38, about the range of a float.
    if (m.args.empty() || m.args.size() > 2 || m.args[0].kind != OscArg::Kind::Number ||
        !std::isfinite(m.args[0].number) || std::fabs(m.args[0].number) > 3.4e38)
        return osc_fault(m, "expected a value (a finite number) and an optional glide time");
    int64_t glide = 0;
    if (m.args.size() == 2) {
        const OscArg &t = m.args[1];
        std::optional<PatchTime> pt;
        // A bare number is milliseconds up to 86400000, which is a day; a string goes through
        // parse_time.
        if (t.kind == OscArg::Kind::Number && std::isfinite(t.number) && t.number >= 0.0 && t.number <= 86400000.0)
            pt = PatchTime{PatchTime::Unit::Millis, t.number};
        else if (t.kind == OscArg::Kind::Text)
            pt = parse_time(t.text);
        if (!pt)
            return osc_fault(m, "expected a glide time: milliseconds, or 2s, 250ms, 100smp");
        // Rounded to whole samples; for example, 250 ms at 48000 Hz is 12000.
        glide = pt->samples(b_.sr);
    }
    // The inlet's generators are made in the order of the patch's `signal` lines into it.
    const grainhost::BoxId id = b_.ids.at(box);
    // Generators are kept per (box id, inlet).
    auto it = b_.feeds.find({id, inlet});
    Generator *target = nullptr;
    const FeedDecl *decl = nullptr;
    if (it != b_.feeds.end()) {
        size_t k = 0;
        // Walks the `signal` statements in file order, counting only those into this inlet, so k
        // matches the generators' order. For an inlet fed by noise and then line, k 0 (noise)
        // cannot glide and k 1 (line) is taken.
        for (auto &f : p_.feeds) {
            if (f.box != box || f.inlet != inlet)
                continue;
            if (k < it->second.generators.size() && it->second.generators[k]->can_glide()) {
                target = it->second.generators[k].get();
                decl = &f;
                break;
            }
            ++k;
        }
    }
    if (!target)
        return osc_fault(m, "no `const`, `line`, `expline` or `dust` signal feeds inlet " + std::to_string(inlet) +
                                " of box '" + box + "'");
    // The targets a `ramp` may take: an expline keeps its sign (never 0), a dust's rate is from 0
    // to half the sample rate.
    const double value = m.args[0].number;
    const std::string at = " at line " + std::to_string(decl->line);
    auto number = [](double v) {
        std::ostringstream t;
        t << v;
        return t.str();
    };
    // The target of an expline must have the sign of its start value. A start of 0 or below asks
    // for a value below 0.
    if (decl->signal.kind == SignalDef::Kind::ExpLine && !(decl->signal.value > 0.0 ? value > 0.0 : value < 0.0))
        return osc_fault(m, std::string("expected a value ") + (decl->signal.value > 0.0 ? "above" : "below") +
                                " 0 for the expline" + at + ", got " + number(value));
    // A dust rate may go from 0 to half the sample rate: 24000 Hz at 48000.
    if (decl->signal.kind == SignalDef::Kind::Dust && !(value >= 0.0 && value <= b_.sr / 2.0))
        return osc_fault(m, "expected a rate from 0 to " + number(b_.sr / 2.0) +
                                " Hz (half the sample rate) for the dust" + at + ", got " + number(value));
    // Applied by the audio thread's before() at the start of the next vector.
    if (!e_.control({target, value, glide}))
        osc_fault(m, "the control queue is full (the audio side is not running); not applied");
}

} // namespace

// Plays a patch until it is stopped, its duration ends or a recording write fails. Returns the
// exit status: 0 when played, 1 on failure, 2 for the command line.
int run_play(const std::vector<std::string> &args) {
    PlayOptions o;
    try {
        // Any PatchError from the command line, UsageError included, gives status 2.
        o = parse_play_command_line(args);
    } catch (const PatchError &e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    if (o.help) {
        std::cout << play_help_text();
        return 0;
    }
    // Ctrl-C, SIGTERM and SIGHUP stop the loop below (and nothing earlier), so that a recording
    // begun is always finished and renamed into place. A signal ignored when the program starts
    // stays ignored (nohup, a background job), as in render.
    stop_requested = 0;
    // The handlers go in before the audio system, patch and stream are made. A signal whose
    // previous handler was SIG_IGN is set back to ignored.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (std::signal(sig, on_stop_signal) == SIG_IGN)
            std::signal(sig, SIG_IGN);
    try {
        // The audio system is made before --list-devices is handled, which needs it.
        std::unique_ptr<AudioSystem> audio = std::make_unique<AudioSystem>();
        if (o.list_devices) {
            std::cout << device_table(audio->devices());
            return 0;
        }
        Patch patch = o.patch.empty() ? parse_patch(demo_patch, "(demo)", "") : read_patch(o.patch);

        // Play runs until stopped unless a duration is asked for: events are scheduled over a day,
        // the longest a patch's times go.
        const bool stop_at_end = o.once || o.render.duration.has_value();
        // Without a duration, a day is scheduled and stop_at_end is false, so the engine never
        // stops at b.vectors.
        if (!stop_at_end)
            o.render.duration = PatchTime{PatchTime::Unit::Seconds, 86400.0};

        // The card's input channels: as many as the highest `adc` channel, one vector each.
        const int vs = o.render.vector_size ? *o.render.vector_size : patch.vector_size.value_or(default_vector_size);
        int adc_channels = 0;
        for (auto &f : patch.feeds)
            if (f.signal.kind == SignalDef::Kind::Adc)
                adc_channels = std::max(adc_channels, f.signal.channel);
        // As many channels as the highest `adc` number: a lone `adc 3` opens 3 input channels, and
        // 1 and 2 stay unused.
        std::vector<std::vector<float>> adc(static_cast<size_t>(adc_channels), std::vector<float>(static_cast<size_t>(vs)));

        ConsoleSink sink{&std::cerr, &std::cerr, true};
        BuiltPatch b;
        // Given &adc, so `adc` signals read the vectors that Engine::before() fills.
        build_patch(patch, o.render, sink, b, &adc);

        // The events of vector 0 land before the first vector, as in render.
        size_t next_event = 0;
        // Events at vector 0 are applied directly, before the stream starts, just as render
        // applies them.
        while (next_event < b.due.size() && b.due[next_event].vector == 0)
            b.apply(b.due[next_event++].index);
        if (o.voices)
            for (auto id : b.all_boxes)
                b.host->send(id, "poll", {grainhost::Atom::lng(1)});

        std::unique_ptr<Recorder> recorder;
        if (!o.record.empty()) {
            OutputFormat format = output_format(o.record, o.bits);
            // The ring holds 8 seconds of interleaved samples, and at least 65536 floats; 48000 Hz
            // with 2 channels gives 768000.
            const size_t ring = std::max<size_t>(size_t(1) << 16,
                                                 static_cast<size_t>(8.0 * b.sr) * static_cast<size_t>(b.channels));
            recorder = std::make_unique<Recorder>(o.record, b.channels, static_cast<int>(std::lround(b.sr)), format, ring);
        }

        StreamSettings st = o.stream;
        st.sample_rate = b.sr;
        st.out_channels = b.channels;
        st.in_channels = adc_channels;
        // One vector per callback, or as many as make 64 frames for tiny vectors.
        st.frames_per_callback = static_cast<unsigned long>(o.period ? *o.period : vs * ((64 + vs - 1) / vs));
        // This decides whether the output queue starts with one vector of silence (see Engine's
        // constructor).
        const bool prime = st.frames_per_callback % static_cast<unsigned long>(vs) != 0;
        Engine engine(b, adc, stop_at_end, recorder ? &recorder->ring() : nullptr, prime);
        CardStream stream(*audio, st, engine);

        // The status line is drawn only when stderr is a terminal and --quiet is not set.
        const bool tty = isatty(2) != 0 && !o.render.quiet;
        Player player(o, patch, b, engine, tty);
        b.set_tap(&player);
        // From now on the audio thread runs the generators: a `ramp` reaches its generator through
        // the control queue, as /box/ID/inlet/N does, and lands at the next vector.
        b.glide = [&](Generator *g, double target, int64_t samples) {
            if (!engine.control({g, target, samples}))
                player.say("grainhost: the control queue is full (the audio side is not running); a ramp was not "
                           "applied",
                           true);
        };
        std::unique_ptr<OscServer> osc;
        std::unique_ptr<OscReply> reply;
        if (o.osc_port) {
            osc = std::make_unique<OscServer>(o.osc_host, *o.osc_port);
            if (!o.osc_reply.empty()) {
                std::string h, p;
                // The result was already checked in parse_play_command_line.
                split_host_port(o.osc_reply, h, p);
                reply = std::make_unique<OscReply>(h, p);
                player.set_reply(reply.get());
            }
        }
        // Lines from building and from the vector-0 events are shown before playing starts.
        b.drain();

        if (!o.render.quiet) {
            std::cerr << "grainhost: playing " << (o.patch.empty() ? "the demo" : o.patch) << " on "
                      << stream.description();
            if (osc)
                std::cerr << "; OSC on " << o.osc_host << ":" << osc->port();
            std::cerr << (stop_at_end ? "" : "; Ctrl-C stops") << '\n';
        }
        // Started last, once the engine, player, glide hook and OSC are all in place.
        stream.start();

        // The message loop: OSC, the patch's events when their vector is reached, the console,
        // the status line. An event of render vector k is applied once the callback has run k
        // vectors; it lands at the first vector that starts after that (docs/play.md).
        uint64_t latest = 0; // the worst lateness of an event, in vectors
        std::vector<OscMessage> msgs;
        std::vector<std::string> faults;
        // The loop also leaves when the engine has played its last vector, or when the recorder
        // has failed.
        while (!stop_requested && !engine.finished() && !(recorder && recorder->failed())) {
            if (osc) {
                msgs.clear();
                faults.clear();
                // With OSC, this call paces the loop; without it, a 1 ms sleep does.
                osc->receive(1, msgs, faults);
                for (auto &f : faults)
                    player.say("grainhost: osc: " + f, true);
                for (auto &m : msgs)
                    player.handle(m);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const uint64_t n = engine.vectors();
            // Every event whose vector is at or below the count played is applied. Lateness is the
            // count afterwards minus the event's vector: due at 100 and applied at 102 gives 2.
            while (next_event < b.due.size() && static_cast<uint64_t>(b.due[next_event].vector) <= n) {
                const uint64_t want = static_cast<uint64_t>(b.due[next_event].vector);
                b.apply(b.due[next_event++].index);
                latest = std::max(latest, engine.vectors() - want);
            }
            // Console output from the events and messages is shown in each pass of the loop.
            b.drain();
            player.status();
        }
        // The stream stops before the recorder finishes, so nothing is pushed into the ring after
        // the writer drains it.
        stream.stop();
        b.drain();
        // The final status is drawn once in full, then erased before the report.
        player.status(true);
        player.clear_status();

        std::string record_error;
        if (recorder) {
            // The file is committed only when every write succeeded.
            record_error = recorder->finish();
            if (record_error.empty())
                recorder->commit();
        }
        // Read after stop(), so the audio thread has finished writing the timing fields.
        const auto t = engine.timing();
        const uint64_t vectors_played = engine.vectors();
        if (!o.render.quiet) {
            std::cerr << "grainhost: played " << seconds_text(static_cast<double>(vectors_played) * b.vs / b.sr, 3)
                      << " s (" << vectors_played << " vectors of " << b.vs << ")" << (stop_requested ? ", stopped" : "")
                      << "; xruns " << engine.xruns();
            if (engine.dropouts())
                std::cerr << "; " << engine.dropouts() << " vectors of silence while a buffer~ change held the chain";
            if (latest > 0)
                std::cerr << "; timed events up to " << latest << " vectors late";
            std::cerr << "; callback worst " << seconds_text(t.worst, 3) << " (callback " << t.worst_at + 1 << " of "
                      << t.callbacks << "), 99.9% " << seconds_text(t.p999, 3) << ", mean " << seconds_text(t.mean, 3)
                      << " of its period; " << t.over << " longer than the period\n";
        }
        // A count of lists the host could not keep; it is only a note and does not change the exit
        // status.
        if (b.host->lists_dropped() > 0 && !o.render.quiet)
            std::cerr << "grainhost: note: " << b.host->lists_dropped()
                      << " information lists were lost (more than the host captures)\n";
        if (recorder) {
            if (!record_error.empty()) {
                std::cerr << record_error << "\ngrainhost: " << o.record << " not written\n";
                return 1;
            }
            // Frames lost to a full ring give status 1, even though the file was committed with
            // gaps.
            if (engine.record_lost() > 0) {
                std::cerr << "grainhost: " << o.record << ": " << engine.record_lost()
                          << " frames could not be recorded (the disk fell behind); the file has gaps\n";
                return 1;
            }
            if (!o.render.quiet)
                std::cerr << "grainhost: recorded " << o.record << ": " << engine.recorded() << " frames, "
                          << b.channels << " ch, " << static_cast<long>(std::lround(b.sr)) << " Hz\n";
        }
        // Reached when play ended by Ctrl-C or a signal as well.
        return 0;
    } catch (const PatchError &e) {
        std::cerr << e.what() << '\n';
    } catch (const AudioError &e) {
        std::cerr << e.what() << '\n';
    } catch (const CardError &e) {
        std::cerr << e.what() << '\n';
    } catch (const std::bad_alloc &) {
        std::cerr << "grainhost: out of memory\n";
    } catch (const std::exception &e) {
        std::cerr << e.what() << '\n';
    }
    return 1;
}

} // namespace ghtool
