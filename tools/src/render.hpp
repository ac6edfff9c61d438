// render.hpp: renders a patch offline through the embedded host, as fast as the machine allows.
//
// render() checks everything it can before the first vector (files, inlets, outlets, cycles, box
// creation), then runs the chain vector by vector on the calling thread, applies the timed events at
// vector boundaries, shows the boxes' console lines and information lists, and writes the routed
// outlets to the output file through a temporary file that is renamed into place at the end.
// build_patch() is everything of it up to the first vector; grainhost play builds its patch with it.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "audio_file.hpp"
#include "patch.hpp"
#include "signals.hpp"

namespace ghtool {

struct RenderOptions {
    std::string output;                          // output file; the extension picks the format
    int bits = 0;                                // 16, 24, 32 (float); 0: the format's default
    std::optional<double> sample_rate;           // replaces the patch's samplerate
    std::optional<int> vector_size;              // replaces the patch's vectorsize
    std::optional<PatchTime> duration;            // replaces the patch's duration
    std::vector<std::pair<std::string, std::string>> inputs; // name ("" = the only one) -> file
    std::vector<std::string> search_path;        // folders with <class>.so; empty: the host's default
    bool quiet = false;                          // no post lines, lists, progress or summary on stderr
    bool progress = false;                       // draw a progress bar on stderr (a terminal)
    double progress_after = 1.0;                 // seconds of rendering before the bar shows
    bool strict = false;                         // every note is an error: nothing is written
    const volatile std::sig_atomic_t *stop = nullptr; // non-zero (set by a signal handler): give up
};

inline constexpr double default_sample_rate = 44100.0;
inline constexpr int default_vector_size = 64;
inline constexpr double default_duration_s = 5.0;

struct RenderResult {
    int64_t frames = 0;
    int channels = 0;
    double sample_rate = 0.0;
    std::vector<double> peak;     // per channel, linear
    int64_t clipped = 0;          // samples beyond +-1.0 (clipped in integer formats)
    int64_t nonfinite = 0;        // NaN or Inf samples, written as 0
    int notes = 0;                // notes shown (or that would have been, with --quiet)
    double wall_seconds = 0.0;
};

// Where the boxes' console lines and lists go: `lines` (stderr or a log file); `status` is stderr
// for the progress bar. Errors from the boxes also reach `status` when `lines` is a log file.
struct ConsoleSink {
    std::ostream *lines = nullptr;
    std::ostream *status = nullptr;
    bool lines_is_status = true;
};

// Sees what a ConsoleView shows, line by line (grainhost play: clears its status line first, sends
// lines and lists to an OSC reply address, counts voices). Message thread.
class ConsoleTap {
public:
    virtual ~ConsoleTap() = default;
    virtual void before_line() {}
    virtual void line(const std::string &text, bool is_error) { (void)text, (void)is_error; }
    // Before a list is shown; false keeps it off the console.
    virtual bool list(const std::string &box, int outlet, const grainhost::Atoms &atoms) {
        (void)box, (void)outlet, (void)atoms;
        return true;
    }
};

class ConsoleView; // shows the boxes' console lines and lists as a host console does (render.cpp)
class NoteLog;     // the renderer's notes and --strict (checks.hpp)

// One fed inlet: the generators of every `signal` statement into it, summed.
struct Feed {
    grainhost::BoxId box = 0;
    int inlet = 0;
    std::vector<std::unique_ptr<Generator>> generators;
    float *vec = nullptr;
};

struct Route {
    int channel = 0; // 0-based file channel
    grainhost::BoxId box = 0;
    int outlet = 0;
    float gain = 1.0f;
};

// A patch built in a host with its chain started: what render's vector loop and play's audio
// callback run. build_patch() makes it. apply(), apply_event() and drain() belong to the message
// thread; fill_feeds() and mix() to whoever runs the vectors (they allocate nothing).
struct BuiltPatch {
    BuiltPatch();
    ~BuiltPatch();
    BuiltPatch(const BuiltPatch &) = delete;
    BuiltPatch &operator=(const BuiltPatch &) = delete;

    std::unique_ptr<grainhost::Host> host;
    std::unique_ptr<ConsoleView> view;
    std::unique_ptr<NoteLog> notes;
    double sr = 0.0;
    int vs = 0;
    int64_t total = 0;   // the duration in samples
    int64_t vectors = 0; // whole vectors that cover it
    int channels = 0;    // output channels
    std::map<std::string, grainhost::BoxId> ids; // patch id -> host box
    std::vector<grainhost::BoxId> all_boxes;
    std::map<std::pair<grainhost::BoxId, int>, Feed> feeds;
    std::vector<Route> routes;
    struct Due {
        int64_t vector; // applied before this vector
        size_t index;   // into patch->events
    };
    std::vector<Due> due; // in vector order, file order within a vector; none past the end
    std::vector<std::vector<float>> event_data; // samples of buffer events, dropped once applied
    std::vector<Generator *> ramps;             // per event: what a `ramp` glides, else null
    std::map<std::string, AudioData> files;     // the input files, whose samples the inputs play
    const Patch *patch = nullptr;
    // How a `ramp` reaches its generator; unset: glide() at once (the thread that runs the vectors
    // applies the events). grainhost play queues it for its audio thread.
    std::function<void(Generator *, double target, int64_t samples)> glide;

    void apply(size_t event); // the patch's event number `event`, through the host
    // An event on the boxes and buffers of the patch (ids checked by the caller) that is not a
    // `ramp`; `samples` for buffer events; `where` ("FILE:LINE") starts its notes.
    void apply_event(const Event &e, const std::vector<float> &samples, const std::string &where);
    void fill_feeds();          // the next vector of every generator into its inlet
    void mix(float *out) const; // the routed outlets, vs frames x channels interleaved
    void drain();               // console lines and lists shown (and given to the tap)
    void set_tap(ConsoleTap *tap);
};

// Everything of render up to the first vector: settings and overrides, the output name checked
// (when options.output is set), files read, buffers, boxes, signals, connections, routes, ramps,
// events sorted, notes, the chain started. `adc`: one vector per sound-card input channel (vs
// samples each) that play refills before every vector; render has none (its `adc` signals are file
// inputs by then). Throws PatchError or AudioError; with options.strict, also after a note.
void build_patch(Patch &p, const RenderOptions &opt, const ConsoleSink &sink, BuiltPatch &out,
                 const std::vector<std::vector<float>> *adc = nullptr);

// Throws PatchError or AudioError (nothing is left under the output name then); with
// options.strict, also after the first note.
RenderResult render(Patch &patch, const RenderOptions &options, const ConsoleSink &sink);

// "5.000 s, 2 ch, 44100 Hz; peak -3.1 / -2.9 dBFS; 12 clipped samples; 38.2x real time"
std::string summary_line(const RenderResult &r);

} // namespace ghtool
