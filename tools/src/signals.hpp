// signals.hpp: the signals the renderer feeds into inlets: constants, sine, phasor, impulse train,
// seeded uniform noise, audio file inputs, linear and exponential segments (line, expline) and
// seeded random impulses (dust). Deterministic: the same statement gives the same samples
// on every run and machine (own random generator, phase kept in doubles). One thread: the render's,
// or grainhost play's audio thread; adc reads the sound card's input there.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "patch.hpp"

namespace ghtool {

class Generator {
public:
    virtual ~Generator() = default;
    // Adds the next n samples (offset + gain * signal) to out.
    virtual void add_to(float *out, int n) = 0;
    // What a `ramp` event (and grainhost play's OSC /box/ID/inlet/N) glides: the value of a const,
    // line or expline, the rate of a dust. The others (sine, phasor, impulse, noise, input, adc)
    // cannot glide.
    virtual bool can_glide() const { return false; }
    // From the next sample on: a segment from the present value (or rate) to `target` over
    // `samples` samples (0: at once), then `target` held; what remained of the signal's own
    // segments is dropped. An expline glides exponentially, the others linearly. Allocates nothing
    // (grainhost play calls it in the audio callback).
    virtual void glide(double target, int64_t samples) {
        (void)target;
        (void)samples;
    }
};

// One channel of an input file as it lies in memory: `frames` samples, `stride` floats apart (the
// file's channel count, when it stays interleaved).
struct InputSamples {
    const float *data = nullptr;
    size_t frames = 0;
    size_t stride = 1;
};

// `input` is the input's channel for Kind::Input; for Kind::Adc the live vector (grainhost play
// refills it before every vector, at least n samples; `frames` and `stride` unused); else ignored.
// The generator keeps the pointer, so the data must outlive it.
std::unique_ptr<Generator> make_generator(const SignalDef &signal, double sample_rate, InputSamples input);
// The same, with one channel in a vector of its own (or none).
std::unique_ptr<Generator> make_generator(const SignalDef &signal, double sample_rate,
                                          const std::vector<float> *file);

// splitmix64: a small, well-mixed generator with a fixed definition, for reproducible noise.
struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; } // [0, 1)
};

} // namespace ghtool
