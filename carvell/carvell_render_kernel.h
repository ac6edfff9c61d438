// carvell_render_kernel.h: the vector kernel of carvell~'s renderer, included once per instruction
// set by carvell_render_simd.cpp inside its own namespace, after that namespace has defined:
//   level (its simd_level), W (floats per vector), the vector types vf (W floats) and vi (W 32-bit
//   integers), vm (the first lanes of a vector, for a block's tail), and
//   iset1, iadd, isub, srai16 (arithmetic shift right by 16), lane_steps (lane x step),
//   fset1, floadu, fstoreu, fadd (a + b, a the first operand), fmul, fsub, weight1 (k / 1024 of
//   bits 6 to 15 of p, as a float), tail (the first `left` lanes), floadm, fstorem (those lanes
//   only, the others read as zero and left alone),
//   window_read<Interp, Narrow>(base, pb, pv, sl, r0, r1): with i = pv >> 16 per lane, r0 = base[i]
//     and r1 = base[i + 1], where pb >= 0 and every i lies from pb >> 16 to (pb >> 16) + 2W - 2
//     (2W - 1 without interpolation: r1 then unused) inside the window of wide_span floats from
//     base + (pb >> 16) (2W, or 2W + 1 where the set reads the partners r1 from a window one
//     sample on, wide_partner_window); Narrow: every i lies from pb >> 16 to (pb >> 16) + W - 1, inside the
//     window of W + 1 floats from there; sl holds lane 0's position (lane 0 of pv) and the step
//     in general registers (lane l of pv is sl.p0 + l x sl.step in 32 bits), for sets that form
//     the lanes' indices there rather than take them out of pv,
//   gather_read<Interp>(ring, length, j, r0, r1): j brought into 0 to L - 1 by one correction of L
//     either way, r0 = ring[j], r1 = ring[j + 1, or 0 at the ring's end],
//   before_call(): what code of this instruction set does before it calls baseline code,
//   env_row(cur, count, interp, table, env): the envelope values of count samples (a voice whose
//     envelope reads do not fit the chunk's windows, env_window below),
//   narrow_windows: true where narrow windows (below) pay.
// No #include here: everything is compiled for the including namespace's instruction set.
//
// Per block of W samples, lane l is at its first sample's 16.16 position plus l x step, in 32 bits
// from a nearby ring index (the chunk's lowest window start, or the block's own index): idx =
// p >> 16, weights from p's bits 6 to 15 (the whole samples added leave them alone). Reads come
// from a window of consecutive ring samples where a block's reads fit one inside the ring (speeds
// up to 2 either way, away from the ring's end), and from indices brought into the ring otherwise.
// Then, as the plain path (carvell_render.cpp):
//   x = w0 x r0 + w1 x r1 (or r0), y = x x e x amp, out = out + gain x y per output, voices in
// ascending order, in float, without FMA.

// The floats a wide window read may load from its window start (2W, one more where the partners
// come from the window one sample on).
constexpr int32_t wide_span = 2 * W + (wide_partner_window ? 1 : 0);

// ---- window reads -------------------------------------------------------------------------------
// A stream of reads (the ring, or a voice's envelope) from index `first` at the 16.16 fraction acc
// (0 to 65535), `step` per sample. At speeds up to 2 either way the reads of a block (interpolation
// partners included) lie within 0 to 2W - 1 samples of the block's first index forwards, -(2W - 2)
// to 1 backwards: a window of 2W samples at a fixed offset from that index holds them (wide). Up to
// 1 either way the reads lie within 0 to W - 1 (or -(W - 1) to 0), their partners one on: a window
// of W samples and the window one sample on hold them (narrow, one-source permutes). The plan
// holds when every block's window of the chunk lies inside the stream's `length` samples.
struct window_plan {
    int64_t lo;  // the chunk's lowest window start
    int32_t pb;  // 16.16 from lo: the first block's window start
    int32_t pv0; // 16.16 from lo: the first sample (each lane adds lane x step)
    bool narrow;
};

// first_inside: first is known to be 0 or more (a ring index), so that test is left out.
// MaxCount: count is known to be at most that (W or less: one block, whose first sample is 0).
// Always inlined, as env_window_fits: a call per voice and vector costs more than its body.
template <int32_t MaxCount = chunk_samples>
[[gnu::always_inline]] inline bool plan_window(int64_t first, int64_t acc, int64_t step,
                                               int32_t count, int64_t length, bool allow_narrow,
                                               window_plan &w, bool first_inside = false) noexcept {
    if (step > 2 * 65536 || step < -2 * 65536) return false;
    // The last block's first sample: (blocks - 1) x W, for count >= 1 (W a power of two).
    const int64_t s_last = MaxCount <= W ? 0 : int64_t((count - 1) & ~(W - 1));
    const int64_t ib_last = first + ((acc + s_last * step) >> 16);
    if (step >= 0) {
        // Forwards (the usual grain) the windows start at the blocks' first indices.
        w.narrow = allow_narrow && step <= 65536;
        if ((!first_inside && first < 0) || ib_last + (w.narrow ? W + 1 : wide_span) > length) return false;
        w.lo = first;
        w.pb = int32_t(acc);
        w.pv0 = int32_t(acc);
        return true;
    }
    w.narrow = allow_narrow && step >= -65536;
    const int32_t base_off = w.narrow ? -(W - 1) : -(2 * W - 2);
    const int32_t span = w.narrow ? W + 1 : wide_span;
    w.lo = ib_last + base_off;
    const int64_t lo_max = first + base_off;
    if (w.lo < 0 || lo_max + span > length) return false;
    // Positions stay within 2^10 samples of lo (at most chunk_samples samples at a speed of at most
    // 2), well inside 32 bits; the whole samples added to acc leave bits 0 to 15 alone.
    w.pb = int32_t(acc) + int32_t(first + base_off - w.lo) * 65536;
    w.pv0 = int32_t(acc) + int32_t(first - w.lo) * 65536;
    return true;
}

inline bool ring_plan(const chunk_job &c, bool allow_narrow, window_plan &w) noexcept {
    return plan_window(c.ip, c.acc, c.step, c.count, c.length, allow_narrow, w);
}

// ---- the envelope read in the chunk's loop ------------------------------------------------------
// Where every block's window of a voice's envelope reads over the chunk lies inside the envelope
// (steps up to 2 frames per sample), every read is the usual one (no clamp, with or without
// interpolation), and each block takes its envelope values where it needs them, with the ring's
// window reads: no row through memory, no call per voice. Its values are the reader's
// (toolkit/env_read.h): e = w1 x E[i + 1] + w0 x E[i] with the weights of the position's bits 6
// to 15 (E[i] without interpolation).
struct env_window {
    const float *base; // the chunk's lowest window start
    int32_t pb;        // 16.16 from base: the next block's window start
    vi pv;             // 16.16 from base: each lane's next sample
    scalar_lanes sl;   // lane 0 of pv and the step, as scalars
    int32_t block_pb;  // W x step
    vi block_pv;
    bool narrow;
};

template <int32_t MaxCount = chunk_samples>
[[gnu::always_inline]] inline bool env_window_fits(const toolkit::env_cursor &cur, int32_t count,
                                                   env_window &e) noexcept {
    window_plan w;
    const int64_t first = int64_t(cur.base) + (cur.offset >> 16);
    if (!plan_window<MaxCount>(first, cur.offset & 0xffff, cur.step, count, int64_t(cur.last) + 1,
                     narrow_windows, w))
        return false;
    const int32_t step = int32_t(cur.step);
    e.base = cur.samples + w.lo;
    e.pb = w.pb;
    e.pv = iadd(iset1(w.pv0), lane_steps(step));
    e.sl = {uint32_t(w.pv0), uint32_t(step)};
    e.block_pb = W * step;
    e.block_pv = iset1(W * step);
    e.narrow = w.narrow;
    return true;
}

// The envelope values of the next block, and the window moved on to the block after it.
template <bool Interp, bool Narrow>
[[gnu::always_inline]] inline vf env_block(env_window &e) noexcept {
    vf e0, e1;
    window_read<Interp, Narrow>(e.base, e.pb, e.pv, e.sl, e0, e1);
    vf v = e0;
    if constexpr (Interp) {
        const vf w1 = weight1(e.pv);
        const vf w0 = fsub(fset1(1.0f), w1);
        v = fadd(fmul(w1, e1), fmul(w0, e0));
    }
    e.pb += e.block_pb;
    e.pv = iadd(e.pv, e.block_pv);
    e.sl.p0 += uint32_t(W) * e.sl.step;
    return v;
}

// Where a block's envelope values come from: the chunk's row, or the window (narrow or wide).
enum class env_from { row, wide, narrow };

template <bool Interp, env_from E>
inline vf env_next(const chunk_job &c, env_window &ew, int32_t s0) noexcept {
    if constexpr (E == env_from::row)
        return floadu(c.env + s0);
    else
        return env_block<Interp, E == env_from::narrow>(ew);
}
template <bool Interp, env_from E>
inline vf env_next_tail(const chunk_job &c, env_window &ew, int32_t s0, vm m) noexcept {
    if constexpr (E == env_from::row)
        return floadm(c.env + s0, m);
    else
        return env_block<Interp, E == env_from::narrow>(ew);
}

// y of one block once the ring values are in: r0 = ring[j], r1 = ring[j1], p the lanes' 16.16
// offsets (bits 6 to 15 give the weights), e the block's envelope values.
template <bool Interp>
inline vf block_y(vf r0, vf r1, vi p, vf e, vf amp) noexcept {
    vf x = r0;
    if constexpr (Interp) {
        const vf w1 = weight1(p);
        const vf w0 = fsub(fset1(1.0f), w1);
        x = fadd(fmul(w0, r0), fmul(w1, r1));
    }
    return fmul(fmul(x, e), amp);
}

// The window loop's block (positions from base, see window_plan): its y.
template <bool Interp, bool Narrow>
[[gnu::always_inline]] inline vf window_block(const float *base, int32_t pb, vi pv, scalar_lanes sl, vf e,
                                             vf amp) noexcept {
    vf r0, r1;
    window_read<Interp, Narrow>(base, pb, pv, sl, r0, r1);
    return block_y<Interp>(r0, r1, pv, e, amp);
}

// The general loop's block at ring index ib and fraction fb: its y.
template <bool Interp>
inline vf general_block(const chunk_job &c, vi lane_step, int64_t ib, int64_t fb, vf e,
                        vf amp) noexcept {
    const vi p = iadd(iset1(int32_t(fb)), lane_step);
    const vi rel = srai16(p); // whole samples from ib, per lane
    // Lane 0 is at 0, lane W - 1 at the other end of the block's reads.
    const int32_t rel_last = int32_t((fb + (W - 1) * c.step) >> 16);
    const int32_t rel_min = rel_last < 0 ? rel_last : 0;
    const int32_t rel_span = (rel_last < 0 ? -rel_last : rel_last) + (Interp ? 1 : 0);
    const int64_t lo = ib + rel_min;
    vf r0, r1;
    if (lo >= 0 && lo + wide_span <= c.length && rel_span <= 2 * W - 1) {
        // Every read of the block lies in ring[lo .. lo + 2W - 1], inside the ring.
        const int32_t p0 = int32_t(fb) - rel_min * 65536;
        window_read<Interp, false>(c.ring + lo, 0, isub(p, iset1(rel_min * 65536)),
                                   scalar_lanes{uint32_t(p0), uint32_t(c.step)}, r0, r1);
    } else {
        // Near the ring's end or at speeds near 2 and above.
        gather_read<Interp>(c.ring, c.length, iadd(iset1(int32_t(ib)), rel), r0, r1);
    }
    return block_y<Interp>(r0, r1, p, e, amp);
}

// out[q][s0..] += gain[q] x y over the block, for every output.
template <int32_t Outputs>
inline void block_add(const vf *gain, float *const *out, int32_t nq, int32_t s0, vf y) noexcept {
    for (int32_t q = 0; q < (Outputs > 0 ? Outputs : nq); ++q) {
        float *o = out[q] + s0;
        fstoreu(o, fadd(floadu(o), fmul(gain[q], y)));
    }
}
template <int32_t Outputs>
inline void block_add_tail(const vf *gain, float *const *out, int32_t nq, int32_t s0, vm m,
                           vf y) noexcept {
    for (int32_t q = 0; q < (Outputs > 0 ? Outputs : nq); ++q) {
        float *o = out[q] + s0;
        fstorem(o, m, fadd(floadm(o, m), fmul(gain[q], y)));
    }
}

// The window loop of a chunk (its ring plan w holds).
template <bool Interp, int32_t Outputs, bool Narrow, env_from E>
void window_loop(const chunk_job &c, const window_plan &w, const env_window &ew_in,
                 const vf *gain_in, float *const *out_in, vf amp) noexcept {
    const int32_t nq = outputs_of<Outputs>(c);
    env_window ew = ew_in; // a local copy the loop keeps in registers
    const vf *const gain = gain_in;
    float *const *const out = out_in;
    const int32_t step = int32_t(c.step);
    const float *const base = c.ring + w.lo;
    int32_t pb = w.pb;
    vi pv = iadd(iset1(w.pv0), lane_steps(step));
    scalar_lanes sl{uint32_t(w.pv0), uint32_t(step)};
    const vi block_step = iset1(W * step);
    const int32_t whole = c.count - c.count % W;
    int32_t s0 = 0;
    for (; s0 < whole; s0 += W) {
        const vf e = env_next<Interp, E>(c, ew, s0);
        const vf y = window_block<Interp, Narrow>(base, pb, pv, sl, e, amp);
        block_add<Outputs>(gain, out, nq, s0, y);
        pb += W * step;
        pv = iadd(pv, block_step);
        sl.p0 += uint32_t(W) * sl.step;
    }
    if (s0 < c.count) {
        const vm m = tail(c.count - s0);
        const vf e = env_next_tail<Interp, E>(c, ew, s0, m);
        const vf y = window_block<Interp, Narrow>(base, pb, pv, sl, e, amp);
        block_add_tail<Outputs>(gain, out, nq, s0, m, y);
    }
}

// The general loop of a chunk: each block reads through a window of its own when its reads fit
// one inside the ring, else through indices brought into the ring.
template <bool Interp, int32_t Outputs, env_from E>
void general_loop(const chunk_job &c, const env_window &ew_in, const vf *gain_in,
                  float *const *out_in, vf amp) noexcept {
    const int32_t nq = outputs_of<Outputs>(c);
    env_window ew = ew_in;
    const vf *const gain = gain_in;
    float *const *const out = out_in;
    const vi lane_step = lane_steps(int32_t(c.step));
    const int32_t whole = c.count - c.count % W;
    int64_t ib = c.ip;
    int64_t fb = c.acc;
    int32_t s0 = 0;
    for (; s0 < whole; s0 += W) {
        const vf e = env_next<Interp, E>(c, ew, s0);
        const vf y = general_block<Interp>(c, lane_step, ib, fb, e, amp);
        block_add<Outputs>(gain, out, nq, s0, y);
        block_advance(ib, fb, W * c.step, c.length);
    }
    if (s0 < c.count) {
        const vm m = tail(c.count - s0);
        const vf e = env_next_tail<Interp, E>(c, ew, s0, m);
        const vf y = general_block<Interp>(c, lane_step, ib, fb, e, amp);
        block_add_tail<Outputs>(gain, out, nq, s0, m, y);
    }
}

template <bool Interp, int32_t Outputs, env_from E>
inline void chunk_loops(const chunk_job &c, const env_window &ew, const vf *gain,
                        float *const *out, vf amp) noexcept {
    window_plan w;
    if (ring_plan(c, narrow_windows, w)) {
        // No test per block (see plan_window).
        // (Only the variants the level uses are instantiated.)
        if constexpr (narrow_windows) {
            if (w.narrow) {
                window_loop<Interp, Outputs, true, E>(c, w, ew, gain, out, amp);
                return;
            }
        }
        window_loop<Interp, Outputs, false, E>(c, w, ew, gain, out, amp);
    } else {
        general_loop<Interp, Outputs, E>(c, ew, gain, out, amp);
    }
}

// One chunk of one voice, the ring reads fused with the output adds: whole blocks, then the tail.
// With ew (env_window_fits held, and the step at most lane_step_max) the envelope values come from
// its window; otherwise from the row c.env.
template <bool Interp, int32_t Outputs>
void chunk(const chunk_job &c, env_window *ew = nullptr) noexcept {
    if (ew == nullptr && (c.step > lane_step_max || c.step < -lane_step_max)) {
        before_call();
        chunk_scalar<Interp>(c);
        return;
    }
    const int32_t nq = outputs_of<Outputs>(c);
    vf gain[max_outputs];
    float *out[max_outputs];
    for (int32_t q = 0; q < nq; ++q) {
        gain[q] = fset1(c.gain[q]);
        out[q] = c.out[q];
    }
    const vf amp = fset1(c.amp);
    if (ew != nullptr) {
        if constexpr (narrow_windows) {
            if (ew->narrow) {
                chunk_loops<Interp, Outputs, env_from::narrow>(c, *ew, gain, out, amp);
                return;
            }
        }
        chunk_loops<Interp, Outputs, env_from::wide>(c, *ew, gain, out, amp);
        return;
    }
    env_window none{};
    chunk_loops<Interp, Outputs, env_from::row>(c, none, gain, out, amp);
}

// ---- the voice loop ----------------------------------------------------------------------------------

// A voice prepared for rendering this vector.
struct voice_ready {
    int32_t v;
    voice_plan p;
    toolkit::env_cursor cur;
    float gains[max_outputs];
    float env[chunk_samples];  // the envelope's row of a chunk, where it is read into a row
};

// Renders a prepared voice alone; false when the voice is free afterwards.
template <bool Interp, int32_t Outputs>
bool render_ready(const render_context &ctx, voice_ready &r, t_sample *const *outs) noexcept {
    const int32_t nq = Outputs > 0 ? Outputs : ctx.num_outputs;
    t_sample *out[max_outputs];
    env_window ew;
    if (r.p.m <= chunk_samples && r.p.step <= lane_step_max && r.p.step >= -lane_step_max &&
        env_window_fits(r.cur, r.p.m, ew)) {
        for (int32_t q = 0; q < nq; ++q) out[q] = outs[q] + r.p.offset;
        const chunk_job job{ctx.ring, ctx.ring_length, r.p.ip,  r.p.acc, r.p.step, nullptr,
                            r.p.amp,  r.p.m,           nq,      r.gains, out};
        chunk<Interp, Outputs>(job, &ew);
        return voice_end(ctx, r.v, r.p);
    }
    int64_t ip = r.p.ip;
    int64_t acc = r.p.acc;
    for (int32_t done = 0; done < r.p.m; done += chunk_samples) {
        const int32_t left = r.p.m - done;
        const int32_t count = left < chunk_samples ? left : chunk_samples;
        env_row(r.cur, count, Interp, ctx.interp_table, r.env);
        for (int32_t q = 0; q < nq; ++q) out[q] = outs[q] + r.p.offset + done;
        const chunk_job job{ctx.ring, ctx.ring_length, ip, acc, r.p.step, r.env, r.p.amp, count, nq,
                            r.gains, out};
        chunk<Interp, Outputs>(job);
        if (count < left) voice_fold(ip, acc, count, r.p.step, ctx.ring_length);
    }
    return voice_end(ctx, r.v, r.p);
}

// ---- the usual voice, straight through ----------------------------------------------------------
// Most voices of a vector are alike: one chunk (at most chunk_samples samples), the usual envelope
// read (a usable slot, position and increment in env_cursor_start's inline range), and the ring's
// and the envelope's windows inside their streams for the whole chunk. quick_voice finds that
// before it changes anything and then renders the voice with its set-up held in registers: no
// voice_ready record, no chunk_job, no row, the slot's binding looked up once per vector. The
// values are those of voice_begin, render_ready's fused chunk and voice_end, in the same order;
// any other voice (false) takes that way from the start.

// The envelope slot that the vector's last quick voice used (slot -1: none yet).
struct slot_view {
    int32_t slot = -1;
    const float *samples = nullptr;
    int32_t last = 0;
};

template <bool Interp, int32_t Outputs, bool RingNarrow, bool EnvNarrow, int32_t MaxM>
[[gnu::always_inline]] inline void quick_loop(const float *base, int32_t pb, vi pv, int32_t pv0, int32_t step,
                                              const env_window &ew_in, vf amp, const vf *gain,
                                              float *const *out, int32_t nq, int32_t count) noexcept {
    env_window ew = ew_in; // a local copy the loop keeps in registers
    scalar_lanes sl{uint32_t(pv0), uint32_t(step)};
    if constexpr (MaxM <= W) {
        // One block: no loop, no window moved on. Its window starts are the plans' first ones,
        // pb = acc, 0 to 65535 in either direction (plan_window with the block's first sample
        // at 0): saying so lets the reads take their windows at base with no index offset.
        ew.pb &= 0xffff;
        const vf e = env_block<Interp, EnvNarrow>(ew);
        const vf y = window_block<Interp, RingNarrow>(base, pb & 0xffff, pv, sl, e, amp);
        if (count == W)
            block_add<Outputs>(gain, out, nq, 0, y);
        else
            block_add_tail<Outputs>(gain, out, nq, 0, tail(count), y);
        return;
    }
    const vi block_step = iset1(W * step);
    const int32_t whole = count - count % W;
    int32_t s0 = 0;
    for (; s0 < whole; s0 += W) {
        const vf e = env_block<Interp, EnvNarrow>(ew);
        const vf y = window_block<Interp, RingNarrow>(base, pb, pv, sl, e, amp);
        block_add<Outputs>(gain, out, nq, s0, y);
        pb += W * step;
        pv = iadd(pv, block_step);
        sl.p0 += uint32_t(W) * sl.step;
    }
    if (s0 < count) {
        const vm m = tail(count - s0);
        const vf e = env_block<Interp, EnvNarrow>(ew);
        const vf y = window_block<Interp, RingNarrow>(base, pb, pv, sl, e, amp);
        block_add_tail<Outputs>(gain, out, nq, s0, m, y);
    }
}

// True when voice v was rendered (alive: it goes on; else it ended and is free), false when it
// is not such a voice (nothing changed).
template <bool Interp, int32_t Outputs, int32_t MaxM>
[[gnu::always_inline]] inline bool quick_voice(const render_context &ctx, int32_t v, int32_t n,
                                               t_sample *const *outs, slot_view &sv,
                                               bool &alive) noexcept {
    carvell_voice_pool &pool = *ctx.pool;
    if (pool.voice_busy[v].load() == 0) return false;
    const int32_t offset = pool.voice_offset[v];
    const int32_t remaining = pool.voice_remaining[v];
    const int32_t m = n - offset < remaining ? n - offset : remaining;
    if (m <= 0 || m > MaxM) return false;

    // The envelope cursor, as env_cursor_start's inline branch sets it.
    const int32_t slot = pool.voice_env_slot[v];
    const float pos = pool.voice_env_pos[v];
    const float inc = pool.voice_env_inc[v];
    // |pos| < 2^30 and |inc| < 2^15 (false for NaN), env_cursor_start's range.
    if (!(std::fabs(pos) < 1073741824.0f && std::fabs(inc) < 32768.0f)) return false;
    if (slot != sv.slot) {
        const toolkit::env_table &table = *ctx.env;
        if (!(slot >= 0 && slot < toolkit::env_slots &&
              (slot == 0 || table.buffer_obj[slot] != nullptr) && table.frames[slot] >= 1 &&
              table.samples[slot] != nullptr))
            return false;
        sv.slot = slot;
        sv.samples = table.samples[slot];
        sv.last = table.frames[slot] - 1;
    }
    toolkit::env_cursor cur;
    cur.samples = sv.samples;
    cur.last = sv.last;
    cur.base = int32_t(pos);
    cur.offset = int64_t((double(pos) - double(cur.base)) * 65536.0);
    cur.step = int64_t(double(inc) * 65536.0);
    env_window ew;
    if (!env_window_fits<MaxM>(cur, m, ew)) return false;

    // The ring's read position and step, as voice_begin sets them, and its window.
    const float t = pool.voice_transp[v];
    const double rp = pool.voice_read_pos[v];
    int64_t ip, acc;
    read_split(rp, ctx.ring_length, ip, acc);
    const int64_t step = ring_step(t, ctx.ring_length);
    window_plan w;
    if (!plan_window<MaxM>(ip, acc, step, m, ctx.ring_length, narrow_windows, w, true)) return false;

    pool.voice_env_pos[v] = pos + inc * float(m);
    const int32_t nq = Outputs > 0 ? Outputs : ctx.num_outputs;
    vf gain[max_outputs];
    float *out[max_outputs];
    for (int32_t q = 0; q < nq; ++q) {
        gain[q] = fset1(pool.voice_gain[q][v]);
        out[q] = outs[q] + offset;
    }
    const vf amp = fset1(pool.voice_amp[v]);
    const int32_t st = int32_t(step);
    const float *const base = ctx.ring + w.lo;
    const vi pv = iadd(iset1(w.pv0), lane_steps(st));
    if constexpr (narrow_windows) {
        if (w.narrow) {
            if (ew.narrow)
                quick_loop<Interp, Outputs, true, true, MaxM>(base, w.pb, pv, w.pv0, st, ew, amp,
                                                              gain, out, nq, m);
            else
                quick_loop<Interp, Outputs, true, false, MaxM>(base, w.pb, pv, w.pv0, st, ew, amp,
                                                               gain, out, nq, m);
        } else {
            if (ew.narrow)
                quick_loop<Interp, Outputs, false, true, MaxM>(base, w.pb, pv, w.pv0, st, ew, amp,
                                                               gain, out, nq, m);
            else
                quick_loop<Interp, Outputs, false, false, MaxM>(base, w.pb, pv, w.pv0, st, ew, amp,
                                                                gain, out, nq, m);
        }
    } else {
        quick_loop<Interp, Outputs, false, false, MaxM>(base, w.pb, pv, w.pv0, st, ew, amp,
                                                        gain, out, nq, m);
    }

    // voice_end's record.
    pool.voice_read_pos[v] = rp + double(m) * double(t);
    const int32_t left = remaining - m;
    pool.voice_remaining[v] = left;
    pool.voice_offset[v] = 0;
    alive = left > 0;
    if (!alive) pool.voice_busy[v].store(0);
    return true;
}

// A voice that quick_voice does not take, where voices render one at a time: the general way.
// False when the voice is free afterwards. Not inlined, so that the voice loop around
// quick_voice keeps its registers for the usual voice.
template <bool Interp, int32_t Outputs>
[[gnu::noinline]] bool render_alone(const render_context &ctx, int32_t v, int32_t n,
                                    t_sample *const *outs) noexcept {
    voice_ready r;
    r.v = v;
    if (!voice_begin(ctx, v, n, r.cur, r.p)) return false;
    if (r.p.m <= 0) return voice_end(ctx, v, r.p);
    const int32_t nq = Outputs > 0 ? Outputs : ctx.num_outputs;
    for (int32_t q = 0; q < nq; ++q) r.gains[q] = ctx.pool->voice_gain[q][v];
    return render_ready<Interp, Outputs>(ctx, r, outs);
}

// Every voice of the busy bitmask below the limit, in ascending order; the bits of the voices found
// free or freed are dropped. The usual voice straight through (quick_voice), any other the general
// way (render_alone). MaxM: n is at most that.
template <bool Interp, int32_t Outputs, int32_t MaxM>
void voice_loop(const render_context &ctx, t_sample *const *outs, int32_t n, int32_t limit) noexcept {
    carvell_busy &bits = *ctx.busy_bits;
    slot_view sv;
    for (int32_t w = 0; w < carvell_busy::words && w * 64 < limit; ++w) {
        // The word's voices below the limit (the bits above it are left alone).
        uint64_t word = bits.word[w];
        if (limit - w * 64 < 64) word &= (uint64_t(1) << (limit - w * 64)) - 1;
        while (word != 0) {
            const int32_t v = w * 64 + __builtin_ctzll(word);
            word &= word - 1;
            bool alive;
            if (quick_voice<Interp, Outputs, MaxM>(ctx, v, n, outs, sv, alive)) {
                if (!alive) bits.drop(v);
                continue;
            }
            if (!render_alone<Interp, Outputs>(ctx, v, n, outs)) bits.drop(v);
        }
    }
}

// Vectors of one block (W samples or fewer) take a voice loop of their own, chosen once per vector:
// its voices render their block without a loop, and the windows' plans know the block's first
// sample.
template <bool Interp, int32_t Outputs>
void render_voices(const render_context &ctx, t_sample *const *outs, int32_t n, int32_t limit) noexcept {
    if (n <= W)
        voice_loop<Interp, Outputs, W>(ctx, outs, n, limit);
    else
        voice_loop<Interp, Outputs, chunk_samples>(ctx, outs, n, limit);
}
