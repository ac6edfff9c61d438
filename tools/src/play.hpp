// play.hpp: `grainhost play`, a patch played in real time through the sound card.
//
// The patch is built exactly as render builds it (build_patch). Then two threads share it:
// - the audio thread (the sound card's callback) runs Engine::process: control commands from the
//   message thread, the sound card's input into the `adc` vectors, the generators, the host's
//   vector, the routed outlets to the card and to the recording ring. It allocates nothing, takes
//   no lock it could wait for (Host::try_run_vector), does no I/O.
// - the message thread (the program's main thread) applies the patch's timed events, OSC
//   messages, shows console lines and lists, draws the status line; a third thread writes the
//   recording from its ring.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_io.hpp"
#include "render.hpp"
#include "spsc.hpp"

namespace ghtool {

// A value for a generator, from the message thread to the audio thread (OSC /box/ID/inlet/N).
struct ControlCommand {
    Generator *generator = nullptr;
    double value = 0.0;
    int64_t glide = 0; // samples
};

// The audio side of play. process() is the whole audio callback; the rest is read by the message
// thread through atomics, or after the stream has stopped (timing figures).
class Engine final : public AudioCallback {
public:
    // `adc`: the vectors build_patch fed into the `adc` generators (one per input channel, vs
    // samples). `stop_at_end`: after b.vectors vectors the engine plays silence and says finished.
    // `record`: the ring the recording's samples go into (null: no recording). `prime`: start with
    // one vector of silence queued, for a card whose callbacks are not whole vectors.
    Engine(BuiltPatch &b, std::vector<std::vector<float>> &adc, bool stop_at_end, SpscRing<float> *record, bool prime);

    void process(const float *in, float *out, size_t frames, bool xrun) override;

    // Message thread: queue a value for a generator; false when the queue is full.
    bool control(const ControlCommand &c) { return commands_.push(c); }

    uint64_t vectors() const { return vectors_.load(std::memory_order_acquire); } // vectors run so far
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    uint64_t xruns() const { return xruns_.load(std::memory_order_relaxed); }
    uint64_t dropouts() const { return dropouts_.load(std::memory_order_relaxed); } // vectors the chain was busy
    uint64_t record_lost() const { return record_lost_.load(std::memory_order_relaxed); } // frames
    uint64_t recorded() const { return recorded_.load(std::memory_order_relaxed); }       // frames
    float load() const { return load_.load(std::memory_order_relaxed); } // callback time / period, smoothed

    // Callback times as fractions of the callback's period (after the stream has stopped).
    struct Timing {
        uint64_t callbacks = 0;
        double worst = 0.0;
        uint64_t worst_at = 0; // which callback (0: the first)
        double p999 = 0.0; // 99.9th percentile (to the histogram's 0.001 resolution)
        double mean = 0.0;
        uint64_t over = 0; // callbacks that took longer than their period
    };
    Timing timing() const;

private:
    void run_one();  // one vector, into the output queue
    void before();   // under the chain lock, just before the vector: commands, adc, generators

    BuiltPatch &b_;
    std::vector<std::vector<float>> &adc_;
    const int vs_, ch_, in_ch_;
    const bool stop_at_end_;
    SpscRing<float> *record_;
    SpscRing<ControlCommand> commands_{1024};
    grainhost::Host::VectorHook before_hook_;

    std::vector<float> in_stage_; // vs frames x in_ch, filled from the callbacks
    int in_fill_ = 0;
    std::vector<float> fifo_;     // 2 vs frames x ch computed, not yet given to the card
    size_t fifo_read_ = 0, fifo_count_ = 0; // in frames
    std::vector<float> mix_;
    uint64_t run_ = 0;            // vectors run (audio thread's own count)
    uint64_t recorded_frames_ = 0;

    std::atomic<uint64_t> vectors_{0}, xruns_{0}, dropouts_{0}, record_lost_{0}, recorded_{0};
    std::atomic<float> load_{0.0f};
    std::atomic<bool> finished_{false};

    static constexpr int hist_bins = 4000; // 0.001 of a period each, up to 4 periods
    std::array<uint32_t, hist_bins + 1> hist_{};
    uint64_t callbacks_ = 0;
    double worst_ = 0.0, sum_ = 0.0;
    uint64_t worst_at_ = 0;
};

struct PlayOptions {
    std::string patch;                 // empty: the built-in demo
    RenderOptions render;              // rate, vector, duration, inputs, search path, quiet
    bool once = false;                 // stop at the patch's duration
    bool list_devices = false;
    StreamSettings stream;             // device, input device, latency; rate and channels filled later
    std::optional<int> period;         // frames per callback
    std::string record;                // --record FILE
    int bits = 0;
    std::optional<int> osc_port;
    std::string osc_host = "127.0.0.1";
    std::string osc_reply;             // HOST:PORT
    bool voices = false;               // poll every box and show the voices in the status line only
    bool help = false;
};

// `args` are the words after "play". Throws PatchError "grainhost: ..." for a word it cannot use.
PlayOptions parse_play_command_line(const std::vector<std::string> &args);

// The whole of `grainhost play`; returns the exit status.
int run_play(const std::vector<std::string> &args);

std::string play_help_text();

} // namespace ghtool
