// brindel_voice.cpp: the voice pool of brindel~: the free-slot search, the setup of a grain from its
// parameters and the start of a grain in a claimed slot.
//
// Threads: everything here runs on the audio thread, inside the perform routine (grains of the
// trigger signal, of bang and of queued "grain" requests). Nothing allocates, locks or posts.
#include <cmath>

#include "brindel.h"
#include "toolkit/pan.h"

namespace brindel {

namespace {

constexpr double two_pi = 6.283185307179586;

using toolkit::finite;

} // namespace

int32_t voice_claim(const t_brindel *x, int32_t limit) noexcept {
    if (limit > brindel_voices) limit = brindel_voices;
    for (int32_t s = limit - 1; s >= 1; --s)
        if (x->voice_busy[s].load() == 0) return s;
    return 0;
}

bool grain_osc_setup(grain_setup &gs, double sample_rate) noexcept {
    if (!finite(gs.freq) || !finite(gs.phase) || !(sample_rate > 0.0)) return false;
    // w and theta are rounded to 32-bit floats before the trigonometry.
    const float w = float(double(gs.freq) * two_pi / sample_rate);
    const float theta = float(two_pi * double(gs.phase));
    // NB: a finite frequency near the float range gives an infinite step, whose cosine is NaN.
    if (!finite(w) || !finite(theta)) return false;
    gs.osc_coef = float(2.0 * std::cos(double(w)));
    gs.osc_y1 = float(std::sin(double(theta) - double(w)));
    gs.osc_y2 = float(std::sin(double(theta) - 2.0 * double(w)));
    return true;
}

void grain_env_setup(grain_setup &gs, int32_t frames, int32_t dir) noexcept {
    if (frames < 1) {
        // No envelope to sweep (the slot was never bound, or its buffer~ is empty): the grain holds
        // its voice through its delay and ends without a sample.
        gs.length = 0.0f;
        gs.env_inc = 0.0f;
        gs.env_pos = 0.0f;
        gs.remaining = 0;
        return;
    }
    const float last = float(frames - 1); // F - 1 as a 32-bit float before the division
    gs.remaining = toolkit::trunc_i32(gs.length);
    // With nothing to render the increment is never used; keep it finite (length 0 would divide by 0).
    const float inc = gs.remaining > 0 ? float(double(last) / double(gs.length)) : 0.0f;
    if (dir < 0) {
        gs.env_inc = -inc;
        gs.env_pos = last;
    } else {
        gs.env_inc = inc;
        gs.env_pos = 0.0f;
    }
}

namespace {

// The phase in [0, 1) and the oscillator values of a request at sample_rate.
bool request_osc(const grain_request &r, double sample_rate, grain_setup &gs) noexcept {
    gs.freq = r.freq;
    // fmod(phase, 1), which keeps the sign of the phase, as ph - trunc(ph) with the sign of ph: for
    // a finite ph the difference is exact (ph and trunc(ph) are within a factor of two of each
    // other, or trunc(ph) is 0), and copysign gives a zero remainder fmod's sign (-1 gives -0).
    const double ph = double(r.phase);
    const double p = std::copysign(ph - std::trunc(ph), ph);
    gs.phase = float(p < 0.0 ? p + 1.0 : p);
    return grain_osc_setup(gs, sample_rate);
}

// Everything but the oscillator values.
bool request_rest(const t_brindel *x, const grain_request &r, grain_setup &gs) noexcept {
    const double m = toolkit::ms_to_samples(x->g.sample_rate);
    gs.amp = r.amp;

    gs.env_slot = toolkit::env_pick(x->g.env, r.env_slot);
    const double len = double(r.length_ms) * m;
    gs.length = float(r.length_ms < 0.0f ? -len : len);
    if (!finite(gs.length)) return false;
    grain_env_setup(gs, x->g.env.frames[gs.env_slot], r.length_ms < 0.0f ? -1 : 1);

    gs.pan = r.pan;
    gs.dist = r.dist;
    const int32_t d = toolkit::trunc_i32(double(r.delay_ms) * m);
    gs.delay = d > 0 ? d : 0; // a negative delay starts the grain at once
    return true;
}

bool request_finite(const grain_request &r) noexcept {
    return finite(r.delay_ms) && finite(r.freq) && finite(r.phase) && finite(r.amp) && finite(r.length_ms) &&
           finite(r.pan) && finite(r.dist);
}

// The slot's voice record but the gains.
void start_voice(t_brindel *x, int32_t s, const grain_setup &gs) noexcept {
    x->voice_busy[s].store(1);
    x->busy_hint.mark(s);
    x->voice_osc_coef[s] = gs.osc_coef;
    x->voice_osc_y1[s] = gs.osc_y1;
    x->voice_osc_y2[s] = gs.osc_y2;
    x->voice_amp[s] = gs.amp;
    x->voice_env_slot[s] = gs.env_slot;
    x->voice_env_inc[s] = gs.env_inc;
    x->voice_env_pos[s] = gs.env_pos;
    x->voice_remaining[s] = gs.remaining;
    x->voice_delay[s] = gs.delay;
}

void start_gains(t_brindel *x, int32_t s, const float *gains, int32_t n) noexcept {
    for (int32_t o = 0; o < n && o < brindel_max_outputs; ++o) x->voice_gain[o][s] = gains[o];
}

} // namespace

bool grain_request_setup(const t_brindel *x, const grain_request &r, grain_setup &gs) noexcept {
    if (!request_finite(r)) return false;
    if (r.osc_rate > 0.0f && r.osc_rate == x->g.sample_rate) {
        // prepared at this rate by grain_request_prepare: the values request_osc gives
        if (!r.osc_ok) return false;
        gs.freq = r.freq;
        gs.phase = r.osc_phase;
        gs.osc_coef = r.osc_coef;
        gs.osc_y1 = r.osc_y1;
        gs.osc_y2 = r.osc_y2;
    } else if (!request_osc(r, x->g.sample_rate, gs)) {
        return false;
    }
    return request_rest(x, r, gs);
}

void grain_request_prepare(const t_brindel *x, grain_request &r) noexcept {
    grain_setup gs{};
    r.osc_rate = x->g.sample_rate;
    r.osc_ok = request_finite(r) && request_osc(r, x->g.sample_rate, gs);
    r.osc_phase = gs.phase;
    r.osc_coef = gs.osc_coef;
    r.osc_y1 = gs.osc_y1;
    r.osc_y2 = gs.osc_y2;
    r.gain_count = toolkit::pan_gains(x->g.num_outputs, r.pan, r.dist, false, r.gains);
}

void grain_start(t_brindel *x, int32_t s, const grain_setup &gs) noexcept {
    start_voice(x, s, gs);
    float gains[brindel_max_outputs];
    start_gains(x, s, gains, toolkit::pan_gains(x->g.num_outputs, gs.pan, gs.dist, false, gains));
}

void grain_queue_drain(t_brindel *x, uint32_t clear_seen) noexcept {
    // Nothing frees a voice while the queue drains, so after a claim below `limit` every slot
    // from the claimed one up to the limit is busy: the next request with the same limit searches
    // below the slot claimed last (a burst of 511 grains searched 130000 slots instead of 511).
    int32_t searched_limit = -1; // the limit of the last search
    int32_t searched_below = 0;  // the slot it claimed (0: none was free)

    while (const grain_request *head = x->grain_queue.peek()) {
        // A request made after a "clear" that this vector has not applied yet waits: the next
        // vector applies the clear first, so "clear" then "grain" keeps the grain.
        if (int32_t(head->clear_seq - clear_seen) > 0) return;
        grain_request r;
        x->grain_queue.pop(r);
        if (r.clear_seq != clear_seen) continue; // made before the last "clear": dropped

        grain_setup gs;
        if (!grain_request_setup(x, r, gs)) continue;
        const int32_t s = voice_claim(x, r.voice_limit == searched_limit ? searched_below : r.voice_limit);
        searched_limit = r.voice_limit;
        searched_below = s;
        if (s == 0) continue; // every voice busy: the grain is lost
        start_voice(x, s, gs);
        // the request's gains are pan_gains of its pan and dist on this box's outputs (a fixed
        // count), prepared by the message thread
        start_gains(x, s, r.gains, r.gain_count);
    }
}

} // namespace brindel
