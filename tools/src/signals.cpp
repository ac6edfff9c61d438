// signals.cpp: the generators. Phases are doubles in cycles, wrapped into [0, 1) every sample, so
// long renders keep their frequency.
#include "signals.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

namespace ghtool {

namespace {

double wrap(double x) {
    x -= std::floor(x);
    return x >= 1.0 ? 0.0 : x;
}

// A double as a float sample; beyond the float range the infinity of its sign (the IEEE result,
// spelled out: the plain conversion of such a value is undefined in C++).
float to_sample(double v) {
    if (v > static_cast<double>(FLT_MAX))
        return HUGE_VALF;
    if (v < -static_cast<double>(FLT_MAX))
        return -HUGE_VALF;
    return static_cast<float>(v);
}

// The value of a const, line or expline and the rate of a dust, at sample n: a start value, then
// segments, each ending at a sample with a value; after the last one its value holds. On a segment
// from sample b0 (value v0) to b1 (value v1), sample n has x = (n - b0) / (b1 - b0) and the value
// v0 (1 - x) + v1 x (linear) or v0 (v1 / v0)^x (exponential; every value has one sign, not 0). A
// segment of no length is a jump: its end value holds from its sample on. Computed from n, not
// accumulated, so that long segments do not drift.
class Segments {
public:
    Segments(double start, const std::vector<Breakpoint> &points, double sr, bool exponential)
        : start_(start), exp_(exponential) {
        // glide_from() keeps one segment: room for it now, so that a glide allocates nothing.
        end_.reserve(std::max<size_t>(1, points.size()));
        to_.reserve(std::max<size_t>(1, points.size()));
        int64_t at = 0;
        for (auto &p : points) {
            at += p.time.samples(sr);
            end_.push_back(at);
            to_.push_back(p.value);
        }
    }
    // n never decreases from one call to the next.
    double at(int64_t n) {
        while (seg_ < end_.size() && n >= end_[seg_])
            ++seg_;
        if (seg_ == end_.size())
            return end_.empty() ? start_ : to_.back();
        const double from = seg_ == 0 ? start_ : to_[seg_ - 1];
        const int64_t b0 = seg_ == 0 ? origin_ : end_[seg_ - 1];
        const double x = static_cast<double>(n - b0) / static_cast<double>(end_[seg_] - b0);
        const double to = to_[seg_];
        // NB: in these forms no step overflows, even between values near the ends of the double
        // range (to - from or to / from could be infinite, and infinity times 0 a NaN).
        if (exp_) {
            const double lf = std::log(std::fabs(from)), lt = std::log(std::fabs(to));
            return std::copysign(std::exp(lf + (lt - lf) * x), from);
        }
        return from * (1.0 - x) + to * x;
    }
    // From sample n: one segment from the value at n to target, `samples` long, then target.
    void glide_from(int64_t n, double target, int64_t samples) {
        start_ = at(n);
        origin_ = n;
        end_.assign(1, n + samples);
        to_.assign(1, target);
        seg_ = 0;
    }

private:
    double start_;
    bool exp_;
    int64_t origin_ = 0;       // sample where the first segment starts
    std::vector<int64_t> end_; // sample where each segment ends, ascending
    std::vector<double> to_;   // value at that sample
    size_t seg_ = 0;           // the segment of the last sample asked for
};

// const, line and expline.
class Shaped final : public Generator {
public:
    Shaped(double start, const std::vector<Breakpoint> &points, double sr, bool exponential, double gain,
           double offset)
        : seg_(start, points, sr, exponential), gain_(gain), offset_(offset) {}
    void add_to(float *out, int n) override {
        for (int i = 0; i < n; ++i, ++k_)
            out[i] += to_sample(offset_ + gain_ * seg_.at(k_));
    }
    bool can_glide() const override { return true; }
    void glide(double target, int64_t samples) override { seg_.glide_from(k_, target, samples); }

private:
    Segments seg_;
    double gain_, offset_;
    int64_t k_ = 0; // samples generated so far
};

// Random one-sample impulses, RATE per second on average. A trigger inlet starts a grain where a
// sample above 0 follows one at or below 0, so an impulse is always followed by a 0: after an
// impulse the next sample is 0, and every other sample is an impulse with probability
// p = q / (1 - q), q = RATE / sample rate (at most 1/2). Of such a chain a share q of the samples
// are impulses: RATE a second. One random draw per sample, impulse or not, so the draws stay in
// step with the samples.
class Dust final : public Generator {
public:
    Dust(const SignalDef &s, double sr)
        : rate_(s.value, s.points, sr, false), sr_(sr), rng_{s.seed}, gain_(s.gain), offset_(s.offset) {}
    void add_to(float *out, int n) override {
        for (int i = 0; i < n; ++i, ++k_) {
            const double q = std::clamp(rate_.at(k_) / sr_, 0.0, 0.5);
            const double p = q / (1.0 - q);
            const bool hit = rng_.uniform() < p && !last_;
            last_ = hit;
            out[i] += to_sample(offset_ + gain_ * (hit ? 1.0 : 0.0));
        }
    }
    bool can_glide() const override { return true; }
    void glide(double target, int64_t samples) override { rate_.glide_from(k_, target, samples); }

private:
    Segments rate_;
    double sr_;
    SplitMix64 rng_;
    double gain_, offset_;
    bool last_ = false; // the previous sample was an impulse
    int64_t k_ = 0;
};

// The sound card's input channel in grainhost play: a vector refilled before every vector.
class LiveInput final : public Generator {
public:
    LiveInput(const float *vec, double gain, double offset)
        : vec_(vec), gain_(static_cast<float>(gain)), offset_(static_cast<float>(offset)) {}
    void add_to(float *out, int n) override {
        for (int i = 0; i < n; ++i)
            out[i] += offset_ + gain_ * vec_[i];
    }

private:
    const float *vec_;
    float gain_, offset_;
};

// Sine, phasor and impulse train share the phase: start + k * increment at sample k, computed
// from k rather than accumulated, so that 100 Hz at 1000 Hz wraps on every tenth sample exactly
// and long renders do not drift.
class Periodic final : public Generator {
public:
    Periodic(SignalDef::Kind kind, double freq, double phase, double sr, double gain, double offset)
        : kind_(kind), inc_(freq / sr), start_(wrap(phase)), gain_(gain), offset_(offset) {}
    void add_to(float *out, int n) override {
        for (int i = 0; i < n; ++i, ++k_) {
            const double x = start_ + static_cast<double>(k_) * inc_;
            const double cycle = std::floor(x);
            double v;
            if (kind_ == SignalDef::Kind::Sine) {
                v = std::sin(2.0 * std::numbers::pi * (x - cycle));
            } else if (kind_ == SignalDef::Kind::Phasor) {
                v = x - cycle;
            } else {
                // 1 on the sample where a new cycle begins (and on the first one when the start
                // phase is 0): a rising edge from 0, which is what a trigger inlet counts.
                v = (k_ == 0 ? start_ == 0.0 : cycle != last_cycle_) ? 1.0 : 0.0;
            }
            last_cycle_ = cycle;
            out[i] += static_cast<float>(offset_ + gain_ * v);
        }
    }

private:
    SignalDef::Kind kind_;
    double inc_;   // cycles per sample
    double start_; // cycles, [0, 1)
    double gain_, offset_;
    int64_t k_ = 0;           // samples generated so far
    double last_cycle_ = 0.0; // whole cycles at the previous sample
};

class Noise final : public Generator {
public:
    Noise(double lo, double hi, uint64_t seed, double gain, double offset)
        : lo_(lo), span_(hi - lo), rng_{seed}, gain_(gain), offset_(offset) {}
    void add_to(float *out, int n) override {
        for (int i = 0; i < n; ++i)
            out[i] += static_cast<float>(offset_ + gain_ * (lo_ + span_ * rng_.uniform()));
    }

private:
    double lo_, span_;
    SplitMix64 rng_;
    double gain_, offset_;
};

class FileInput final : public Generator {
public:
    FileInput(InputSamples data, bool loop, double gain, double offset)
        : data_(data), loop_(loop), gain_(static_cast<float>(gain)), offset_(static_cast<float>(offset)) {}
    void add_to(float *out, int n) override {
        const size_t size = data_.frames;
        for (int i = 0; i < n; ++i) {
            float v = 0.0f;
            if (pos_ < size) {
                v = data_.data[pos_++ * data_.stride];
                if (loop_ && pos_ == size)
                    pos_ = 0;
            }
            out[i] += offset_ + gain_ * v;
        }
    }

private:
    InputSamples data_;
    bool loop_;
    float gain_, offset_;
    size_t pos_ = 0;
};

} // namespace

std::unique_ptr<Generator> make_generator(const SignalDef &s, double sample_rate,
                                          const std::vector<float> *file) {
    InputSamples in;
    if (file)
        in = {file->data(), file->size(), 1};
    return make_generator(s, sample_rate, in);
}

std::unique_ptr<Generator> make_generator(const SignalDef &s, double sample_rate, InputSamples file) {
    switch (s.kind) {
    case SignalDef::Kind::Const:
        return std::make_unique<Shaped>(s.value, std::vector<Breakpoint>{}, sample_rate, false, s.gain, s.offset);
    case SignalDef::Kind::Line:
    case SignalDef::Kind::ExpLine:
        return std::make_unique<Shaped>(s.value, s.points, sample_rate, s.kind == SignalDef::Kind::ExpLine,
                                        s.gain, s.offset);
    case SignalDef::Kind::Dust:
        return std::make_unique<Dust>(s, sample_rate);
    case SignalDef::Kind::Sine:
    case SignalDef::Kind::Phasor:
    case SignalDef::Kind::Impulse:
        return std::make_unique<Periodic>(s.kind, s.value, s.phase, sample_rate, s.gain, s.offset);
    case SignalDef::Kind::Noise:
        return std::make_unique<Noise>(s.value, s.high, s.seed, s.gain, s.offset);
    case SignalDef::Kind::Input:
        return std::make_unique<FileInput>(file, s.loop, s.gain, s.offset);
    case SignalDef::Kind::Adc:
        return std::make_unique<LiveInput>(file.data, s.gain, s.offset);
    }
    return std::make_unique<Shaped>(0.0, std::vector<Breakpoint>{}, sample_rate, false, 1.0, 0.0);
}

} // namespace ghtool
