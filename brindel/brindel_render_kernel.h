// brindel_render_kernel.h: the vector kernel of brindel~'s fast renderer, included once per
// instruction set by brindel_render_simd.cpp inside its own namespace, after that namespace has
// defined:
//   W  doubles per vector vd (lanes of the oscillator pass), G  vectors run side by side,
//   F  floats per vector vf (output pass), transpose(lanes, rows, groups, steps), and
//   dload, dset1, osc_into (one recurrence step of W lanes, storing the W float outputs),
//   values (F output values from F envelope values and F oscillator values), fset1, floadu,
//   fstoreu, fadd (a + b, a the first operand), add_one (out = v + out for one float, v the
//   first operand, as add_into in the instruction set's encoding), fmul, block_outputs: true when the namespace
//   defines block_pass (after this file) to sum the outputs block by block, and level: the
//   instruction set's simd_level, which the envelope reads are given; env_kernel: the toolkit's
//   envelope kernel of that instruction set, and env_short_max: the longest pass whose usual read
//   goes through its one-group read (read_short) before env_cursor_read (0: never).
// Where the namespace defines BRINDEL_PAIR_READ it defines pair_read<N>(b, s, j, out, from,
// count, interp, by_windows) (render_batch: voice j and the next one, where they sound over the
// same samples and the namespace takes their reads, read and added together; false for any other
// voice j), and where it
// defines BRINDEL_NARROW_WINDOWS, narrow_read<Interp> (voice_env: a voice windows_select marked
// with group 0).
// brindel_render_pair.h (pair_block, pair_tail, pair_dispatch) is included before this file.
// No #include here: everything is compiled for the including namespace's instruction set.
//
// Arithmetic, the same IEEE operations in the same order as the per-voice reference:
//   y = float(coef * y1 - y2) in double (no fused multiply-add: the build forbids contraction),
//   v = float(double(env) * double(y) * amp), left to right,
//   out[o] = out[o] + v * gain[o] in float (one output: out + v), voices in ascending slot order.

// The oscillators of Gu vectors of lanes from vector g0 over `steps` samples, each lane from its
// own state; the float outputs go to s.lanes[vector - g0][sample][lane]. The state is not updated
// here.
template <int Gu>
void oscillators(const batch &b, scratch &s, int g0, int steps) noexcept {
    vd c[Gu], y1[Gu], y2[Gu];
#pragma GCC unroll 16
    for (int g = 0; g < Gu; ++g) {
        c[g] = dload(b.coef + (g0 + g) * W);
        y1[g] = dload(b.y1 + (g0 + g) * W);
        y2[g] = dload(b.y2 + (g0 + g) * W);
    }
    float *dst = s.lanes;
    // two samples per round (steps is even), the newest value taking the register of the oldest
    for (int t = 0; t < steps; t += 2) {
#pragma GCC unroll 16
        for (int g = 0; g < Gu; ++g) osc_into(c[g], y1[g], y2[g], dst + g * chunk * W);
#pragma GCC unroll 16
        for (int g = 0; g < Gu; ++g) osc_into(c[g], y2[g], y1[g], dst + W + g * chunk * W);
        dst += 2 * W;
    }
}

// The oscillators of the batch's first `groups` vectors of lanes into rows, one row per voice:
// at most G vectors at a time, in runs as even as they can be (each run is a chain of dependent
// steps per vector, so a run of one or two vectors left at the end would take as long as a run of
// G), each run transposed while its lanes are fresh in the cache. s.lanes holds the last run's.
// Last: each lane's last two samples of the run are also copied into next_y1 and next_y2 (the
// state after the run of a voice that sounds through it, as floats; see pass_floats).
template <bool Last = false>
void oscillators_rows(batch &b, scratch &s, int groups, int steps) noexcept {
    static_assert(G <= 16);
    const int runs = (groups + G - 1) / G;
    for (int r = 0, g0 = 0; r < runs; ++r) {
        const int size = (groups - g0) / (runs - r);
        switch (size) {
#define BR_CASE(k) case k: oscillators<k <= G ? k : G>(b, s, g0, steps); break;
        BR_CASE(1) BR_CASE(2) BR_CASE(3) BR_CASE(4) BR_CASE(5) BR_CASE(6) BR_CASE(7) BR_CASE(8)
        BR_CASE(9) BR_CASE(10) BR_CASE(11) BR_CASE(12) BR_CASE(13) BR_CASE(14) BR_CASE(15)
#undef BR_CASE
        default: oscillators<G>(b, s, g0, steps); break;
        }
        if constexpr (Last) {
            for (int g = 0; g < size; ++g) {
                const float *last = s.lanes + g * chunk * W + (steps - 1) * W;
                __builtin_memcpy(b.next_y1 + (g0 + g) * W, last, W * sizeof(float));
                __builtin_memcpy(b.next_y2 + (g0 + g) * W, last - W, W * sizeof(float));
            }
        }
        transpose(s.lanes, s.rows + g0 * W * chunk, size, steps);
        g0 += size;
    }
}

// out[t] (+)= v[t] (* gain) for F samples from t.
template <int N>
inline void voice_add_block(vf v, const vf *g, t_sample *const *dst, int t) noexcept {
    // (v * gain) + out: the operand order of the reference's add (add_into), which decides which
    // NaN comes out when both are NaN
    if constexpr (N == 1) {
        fstoreu(dst[0] + t, fadd(v, floadu(dst[0] + t)));
    } else {
#pragma GCC unroll 8
        for (int k = 0; k < N; ++k) fstoreu(dst[k] + t, fadd(fmul(v, g[k]), floadu(dst[k] + t)));
    }
}

// out[t] (+)= v[t] (* gain) for one voice's samples: the rows of the oscillator and the envelope.
template <int N>
void voice_add(const float *y, const float *env, double amp, const float *gain, t_sample *const *dst,
               int count) noexcept {
    int t = 0;
    vf g[N];
    for (int k = 0; k < N; ++k) g[k] = fset1(gain[k]);
    if (amp == 1.0) {
        // The product of two floats is exact in double, so float(double(e) * double(y) * 1) is
        // that product rounded once to a float: the float multiply e * y, in every rounding mode
        // and with or without flushing denormals (y is never NaN: e's NaN, or the product's, comes
        // out either way).
        for (; t + F <= count; t += F) voice_add_block<N>(fmul(floadu(env + t), floadu(y + t)), g, dst, t);
    } else {
        const vd a = dset1(amp);
        for (; t + F <= count; t += F) voice_add_block<N>(values(env + t, y + t, a), g, dst, t);
    }
    for (; t < count; ++t) {
        const float v = float(double(env[t]) * double(y[t]) * amp);
        if constexpr (N == 1) {
            add_one(dst[0][t], v);
        } else {
            for (int k = 0; k < N; ++k) add_one(dst[k][t], v * gain[k]);
        }
    }
}

// The values of F samples of a voice: amplitude 1 (U) as the float product (see voice_add).
template <bool U>
inline vf value_block(const float *env, const float *y, vd a) noexcept {
    if constexpr (U) {
        return fmul(floadu(env), floadu(y));
    } else {
        return values(env, y, a);
    }
}

// Two voices over the same `count` samples, added into the outputs in one pass: on every sample
// the first voice's add, then the second's, as voice_add twice would do them, with one load and
// one store of each output block. U0, U1: amplitude 1.
template <int N, bool U0, bool U1>
[[gnu::noinline]] void voice_add_pair(const float *y0, const float *env0, double amp0, const float *gain0,
                    const float *y1, const float *env1, double amp1, const float *gain1,
                    t_sample *const *dst, int count) noexcept {
    int t = 0;
    const vd a0 = dset1(amp0), a1 = dset1(amp1);
    vf g0[N], g1[N];
    for (int k = 0; k < N; ++k) {
        g0[k] = fset1(gain0[k]);
        g1[k] = fset1(gain1[k]);
    }
    for (; t + F <= count; t += F) {
        const vf v0 = value_block<U0>(env0 + t, y0 + t, a0);
        const vf v1 = value_block<U1>(env1 + t, y1 + t, a1);
        pair_block<N>(dst, t, v0, v1, g0, g1);
    }
    pair_tail<N>(y0, env0, amp0, gain0, y1, env1, amp1, gain1, dst, t, count);
}

// The toolkit's one-group read with interp as a template argument, in a function of its own:
// inlined into render_batch it made AVX2's 64-sample passes spill (1.1 instructions per
// grain-sample more).
template <bool Interp>
[[gnu::noinline]] bool env_read_short(toolkit::env_cursor &cur, int32_t n, float *out) noexcept {
    return env_kernel::read_short<Interp>(cur, n, out);
}

// A voice's envelope values of one pass. A pass of up to env_short_max samples whose reads are the
// usual ones (inside the frames, one window group) is read by the toolkit's one-group read, without
// the library call's level dispatch and set-up (W1 at 8-sample vectors: 2 instructions per
// grain-sample fewer at SSE2); any other goes through env_cursor_read. The same bits either way.
inline void env_read(toolkit::env_cursor &cur, int c, bool interp, const float *interp_table,
                     float *out) noexcept {
    if constexpr (env_short_max > 0) {
        if (c <= env_short_max &&
            (interp ? env_read_short<true>(cur, c, out) : env_read_short<false>(cur, c, out)))
            return;
    }
    toolkit::env_cursor_read(cur, c, interp, interp_table, out, level);
}

// block_pass: where the namespace sets block_outputs, the voices' values of one pass are formed
// first (s.vals), then the outputs are summed block by block in registers; defined by the
// namespace.
template <int N>
void block_pass(batch &b, scratch &s, const int *from, const int *count, t_sample *const *out,
                int s0, int len, bool interp, const float *interp_table) noexcept;

// Where the namespace sets vector_bookkeeping, it defines these (after this file): each voice's
// part of the pass (returns the most samples of a voice), and the state update after the pass.
int pass_parts(const batch &b, int s0, int s1, int *from, int *count) noexcept;
void pass_state(batch &b, const scratch &s, const int *count, int run) noexcept;

#if defined(BRINDEL_ONE_PASS_STATE)
// Where the namespace defines BRINDEL_ONE_PASS_STATE, a vector of one pass (every voice's part of it
// is its own samples, known before the pass) leaves the voices' new state as the floats
// batch_flush stores (state_ready), without the state in double: oscillators_rows<true> copies
// each lane's last two samples of the run into next_y1 and next_y2, pass_floats (defined by the
// namespace) puts the state of each voice with fewer samples than the run there (row[c - 1], and
// row[c - 2] or its old y1), and pos_floats (defined by the namespace, where vector_setup does not
// do it) the envelope positions after the vector (next_pos, as batch_flush rounds them). pass_state
// and state_floats do not run for such a vector.
void pass_floats(batch &b, const scratch &s, const int *count, int run) noexcept;
void pos_floats(batch &b) noexcept;
#endif
#if defined(BRINDEL_VECTOR_SETUP)
// Where the namespace defines BRINDEL_VECTOR_SETUP (with BRINDEL_ONE_PASS_STATE and lanes_windows: every
// vector of one pass is read in lanes or by windows), such a vector is set up by one walk over the
// voices: vector_setup<N, InLanes>(b, n, interp, own), for several voices at a time, takes their
// coefficient, state, amplitude and gains (gather_state), their lane state (lanes_setup), the
// envelope position after the vector (next_pos) and the selection of the pass: InLanes, the voices
// read in lanes (lanes_select over the run, the others' bits set in own; returns false when none
// is), otherwise the voices read by windows (windows_select over their counts). gather_state,
// lanes_setup, lanes_select and windows_select do not run for such a vector.
#endif

#if defined(BRINDEL_LANE_ENV)
// The envelope read in voice lanes (toolkit/env_lanes.h), where the namespace defines
// BRINDEL_LANE_ENV: V lanes of env_kernel's lanes_value per vector; lanes_rows<Interp>(origin,
// rel, off, step, live, rows, run), which reads the samples 0 to run - 1 (a multiple of 8) of the
// V lanes into the rows rows + l x chunk (l = 0 .. V - 1), transposed in registers; and these two,
// vectorised over the voices:
// lanes_setup: each voice's lane state from its position, as env_lanes::lane_place gives it
// (lane_exact), and a cursor (env_cursor_at) for each voice whose state cannot be exact;
// lanes_select: the voices read in lanes this pass (pass_live: exact, sounding, and inside their
// frames over the whole run of `run` samples); sets the bits of the other sounding voices in own;
// returns false when no voice is read in lanes. lanes_n_max: the longest vector read in lanes (one
// pass); longer ones read voice by voice, where the per-voice set-up weighs less than the lanes'
// picks: W1 at AVX2 (gathers) measured 17 % slower at 64-sample vectors read in lanes, 15 % faster
// at 8; at SSE2 (a load per lane) 7 % faster at 8, 4 % slower at 16.
constexpr int V = env_kernel::lanes_V;
static_assert(lanes_max % V == 0 && lanes_n_max <= chunk && chunk <= toolkit::env_lanes::pass_max);
void lanes_setup(batch &b) noexcept;
bool lanes_select(batch &b, const int *count, int run, bool interp, uint32_t *own) noexcept;
// and lanes_outputs<N>(b, s, from, count, out, n): the voices' values added into the outputs of a
// vector of n samples (one pass, n at most lanes_n_max), from the rows of the oscillators and the
// envelope.
template <int N>
void lanes_outputs(const batch &b, const scratch &s, const int *from, const int *count,
                   t_sample *const *out, int n) noexcept;

// lanes_outputs' sums over BL blocks of F output samples covering n samples (n at most F x BL;
// whole blocks where the namespace's out_load / out_store take whole blocks only): the outputs are
// loaded once, each voice in ascending order is added into its lanes (the others keep their bits:
// the sum is blended), and the sums are stored once; each sample sees the reference's additions in
// its order. A voice's values come from its rows at the block's position (for a voice that starts
// inside the vector, a load that starts before its row: the lanes before its first sample are not
// added, and the memory before a row is inside the scratch). The namespace defines lanes_values
// (F values of a voice from its rows), lanes_range (the lanes lo <= i < hi), lanes_blend, out_load
// and out_store (a block of which `left` samples are the vector's).
template <int N, int BL>
void lanes_blocks(const batch &b, const scratch &s, const int *from, const int *count,
                  t_sample *const *out, int n) noexcept {
    vf acc[BL][N];
#pragma GCC unroll 4
    for (int bl = 0; bl < BL; ++bl) {
#pragma GCC unroll 8
        for (int k = 0; k < N; ++k) acc[bl][k] = out_load(out[k] + F * bl, n - F * bl);
    }
    const float *env = s.env;
    const float *y = s.rows;
    for (int j = 0; j < b.count; ++j, env += chunk, y += chunk) {
        const int c = count[j];
        const int f = from[j];
        const double a = b.amp[j];
        vf g[N];
#pragma GCC unroll 8
        for (int k = 0; k < N; ++k) g[k] = fset1(N > 1 ? b.gain[k][j] : 0.0f);
        if (f == 0 && c >= n) {
            // the usual voice, sounding through the blocks
#pragma GCC unroll 4
            for (int bl = 0; bl < BL; ++bl) {
                const vf v = lanes_values(env + F * bl, y + F * bl, a);
#pragma GCC unroll 8
                for (int k = 0; k < N; ++k) acc[bl][k] = fadd(N > 1 ? fmul(v, g[k]) : v, acc[bl][k]);
            }
            continue;
        }
        if (c == 0) continue;
#pragma GCC unroll 4
        for (int bl = 0; bl < BL; ++bl) {
            const int lo = f - F * bl;
            if (lo >= F || lo + c <= 0) continue;
            const vf v = lanes_values(env - lo, y - lo, a);
            const vf m = lanes_range(lo, lo + c);
#pragma GCC unroll 8
            for (int k = 0; k < N; ++k)
                acc[bl][k] = lanes_blend(acc[bl][k], fadd(N > 1 ? fmul(v, g[k]) : v, acc[bl][k]), m);
        }
    }
#pragma GCC unroll 4
    for (int bl = 0; bl < BL; ++bl) {
#pragma GCC unroll 8
        for (int k = 0; k < N; ++k) out_store(out[k] + F * bl, n - F * bl, acc[bl][k]);
    }
}

// The envelope rows of one pass (s.env, one row of chunk per voice): the voices lanes_select takes
// are read in lanes and transposed into rows; the others (a grain's last vector, clamped reads, a
// voice with a cursor) are read into their row through env_cursor_read, from a cursor made of
// their lane state where they have one.
// pass_live and own come from lanes_select (or the namespace's vector_setup); any: some voice is
// live.
template <bool Interp>
void lanes_pass(batch &b, scratch &s, const int *count, int run, const float *interp_table,
                const uint32_t *own, bool any) noexcept {
    const float *const origin = b.lane_origin;
    const int lanes = (b.count + V - 1) / V * V;
    if (any) {
        for (int v = 0; v < lanes; v += V) {
            const env_kernel::vi live = env_kernel::lanes_load(b.pass_live + v);
            if (env_kernel::lanes_none(live)) continue; // rows no voice takes from the lanes
            const env_kernel::vi rel = env_kernel::lanes_load(b.lane_rel + v);
            const env_kernel::vi step = env_kernel::lanes_load(b.lane_step + v);
            const env_kernel::vi off = env_kernel::lanes_load(b.lane_off + v);
            lanes_rows<Interp>(origin, rel, off, step, live, s.env + v * chunk, run);
        }
    }
    for (int w = 0; w < lanes_max / 32; ++w) {
        for (uint32_t bits = own[w]; bits != 0; bits &= bits - 1) {
            const int j = w * 32 + __builtin_ctz(bits);
            float *row = s.env + j * chunk;
            if (b.lane_exact[j]) {
                toolkit::env_cursor cur{b.env_samples[j], b.env_last[j], b.lane_rel[j] - b.lane_lo[j],
                                        b.lane_off[j], b.lane_step[j]};
                env_read(cur, count[j], Interp, interp_table, row);
            } else {
                env_read(b.cursor[j], count[j], Interp, interp_table, row);
            }
        }
    }
}
#endif

#if defined(BRINDEL_VECTOR_GATHER)
// Where the namespace defines BRINDEL_VECTOR_GATHER: gather_state<N> (below), vectorised, and
// state_floats, which leaves the voice records' new values in the batch (next_y1, next_y2,
// next_pos: batch_flush's roundings, several voices at a time) and sets state_ready.
void state_floats(batch &b) noexcept;
#elif !defined(BRINDEL_OWN_GATHER)
// Each voice's coefficient, state, amplitude and gains from its record into the batch. (Where the
// namespace defines BRINDEL_VECTOR_GATHER or BRINDEL_OWN_GATHER it defines gather_state itself.)
template <int N>
void gather_state(batch &b) noexcept {
    for (int j = 0; j < b.count; ++j) gather_voice<N>(b, j, b.slot[j]);
}
#endif

#if defined(BRINDEL_LANE_ENV)
// Vectors of lanes_n_max + 1 to chunk samples (one pass) read each voice's envelope row by the
// toolkit kernel's windows (env_read_kernel.h: a window of K frames loaded per group of samples
// whose reads fit it, each block of env_kernel::W samples picking its frames), but with the set-up
// done in voice lanes: windows_select (defined by the namespace) finds, 8 voices at a time, the
// voices whose reads of their samples this pass lie inside their frames, with an exact lane state
// and a group of at least one block (pass_live), their group size (pass_group: 32, 16 or 8 samples,
// the most whose reads are sure to fit K frames at their step) and their highest window start
// (pass_top: the window ends at their last frame); window_read then runs the groups. That leaves out
// the per-voice read's set-up (the usual-read test, the library call's dispatch, the reader and the
// search for the group size: about 185 instructions per voice and vector at AVX2). The other voices
// read through env_read. Every value is the plain read's (each read inside the frames, its weight
// from the offset's bits).
// Where the namespace sets lanes_windows (a level whose envelope kernel has windows).
void windows_select(batch &b, const int *count, bool interp) noexcept;

template <bool Interp>
[[gnu::noinline]] void window_read(const batch &b, int j, int c, float *out) noexcept {
    namespace ek = env_kernel;
    // (compiled at every level that reads in lanes; run only where lanes_windows and K > 0)
    const float *const origin = b.lane_origin;
    const int32_t rel = b.lane_rel[j];
    const int32_t step = b.lane_step[j];
    const int32_t m = b.pass_group[j];
    const int32_t top = b.pass_top[j];
    int32_t off = b.lane_off[j];
    const ek::vi tstep = ek::lane_steps(step);
    const ek::vi bstep = ek::iset1(ek::W * step);
    for (int32_t t = 0; t < c; t += m, off += m * step) {
        const int32_t mm = c - t < m ? c - t : m; // the group's samples
        int32_t low = rel + ((off + (step < 0 ? (mm - 1) * step : 0)) >> 16);
        if (low > top) low = top;
        const ek::window w = ek::window_at(toolkit::env_lanes::frame_at(origin, low), Interp);
        ek::vi pos = ek::iadd(ek::iset1(off - (low - rel) * 65536), tstep);
        // whole blocks: the lanes past the group's samples are overwritten by the next group, or lie
        // past c in the row
        for (int32_t i = 0; i < mm; i += ek::W) {
            ek::store(out + t + i, ek::block_values(w, pos, Interp));
            pos = ek::iadd(pos, bstep);
        }
    }
}
#endif

// A voice's envelope row of one pass through its cursor, or (by_windows: windows_select has run)
// by windows, or from a cursor made of its lane state.
inline void voice_env(batch &b, int j, int c, bool interp, const float *interp_table, float *out,
                      bool by_windows) noexcept {
#if defined(BRINDEL_LANE_ENV)
    if (by_windows) {
        if constexpr (lanes_windows) {
            if (b.pass_live[j]) {
#if defined(BRINDEL_NARROW_WINDOWS)
                // group 0: the namespace's narrow windows (windows_select)
                if (b.pass_group[j] == 0) {
                    if (interp)
                        narrow_read<true>(b, j, c, out);
                    else
                        narrow_read<false>(b, j, c, out);
                    return;
                }
#endif
                if (interp)
                    window_read<true>(b, j, c, out);
                else
                    window_read<false>(b, j, c, out);
                return;
            }
        }
        if (b.lane_exact[j]) {
            toolkit::env_cursor cur{b.env_samples[j], b.env_last[j], b.lane_rel[j] - b.lane_lo[j],
                                    b.lane_off[j], b.lane_step[j]};
            env_read(cur, c, interp, interp_table, out);
            return;
        }
    }
#else
    (void)by_windows;
#endif
    env_read(b.cursor[j], c, interp, interp_table, out);
}

template <int N>
void render_batch(batch &b, scratch &s, t_sample *const *out, int n, bool interp,
                  const float *interp_table) noexcept {
    const int groups = (b.count + W - 1) / W;
#if defined(BRINDEL_LANE_ENV)
    const bool in_lanes = n <= lanes_n_max;
    const bool by_windows = lanes_windows && !in_lanes && n <= chunk;
    // the voices read in lanes but not live, by their own read (lanes_pass)
    uint32_t own[lanes_max / 32] = {};
#else
    constexpr bool in_lanes = false;
    constexpr bool by_windows = false;
#endif
#if defined(BRINDEL_VECTOR_SETUP)
    static_assert(lanes_windows);
    bool selected = false; // in lanes: vector_setup found some voice live
    if (in_lanes)
        selected = vector_setup<N, true>(b, n, interp, own);
    else if (by_windows)
        vector_setup<N, false>(b, n, interp, own);
    else
        gather_state<N>(b);
#else
    gather_state<N>(b);
#endif
    if (in_lanes || by_windows) {
#if defined(BRINDEL_LANE_ENV) && !defined(BRINDEL_VECTOR_SETUP)
        lanes_setup(b);
#endif
    } else {
#if defined(BRINDEL_VECTOR_CURSORS)
        cursors_at(b); // env_cursor_at of every voice, several voices at a time
#else
        for (int j = 0; j < b.count; ++j)
            toolkit::env_cursor_at(b.cursor[j], b.env_samples[j], b.env_last[j], b.env_pos[j],
                                   b.env_inc[j]);
#endif
    }
    for (int s0 = 0; s0 < n; s0 += chunk) {
        const int s1 = n - s0 < chunk ? n : s0 + chunk;
        // Each voice's part of this pass: output samples [from, from + count).
        int from_a[lanes_max], count_a[lanes_max];
        const int *from = from_a, *count = count_a;
        int steps;
#if defined(BRINDEL_LANE_ENV)
        if (n <= chunk) {
            // one pass over the whole vector: every voice's part is its own samples of the vector,
            // as the bookkeeping set them; the oscillators run the vector's length (whole blocks)
            from = b.first;
            count = b.length;
            steps = n;
        } else
#endif
        if constexpr (vector_bookkeeping) {
            steps = pass_parts(b, s0, s1, from_a, count_a);
        } else if (n <= chunk) {
            // one pass over the whole vector: every voice's part is its own samples of the vector
            steps = 0;
            for (int j = 0; j < b.count; ++j) {
                from_a[j] = b.first[j];
                count_a[j] = b.length[j];
                steps = count_a[j] > steps ? count_a[j] : steps;
            }
        } else {
            steps = 0;
            for (int j = 0; j < b.count; ++j) {
                const int a = b.first[j] > s0 ? b.first[j] : s0;
                const int e = b.first[j] + b.length[j] < s1 ? b.first[j] + b.length[j] : s1;
                from_a[j] = a;
                count_a[j] = e > a ? e - a : 0;
                if (count_a[j] > steps) steps = count_a[j];
            }
        }
        if (steps == 0) continue;
        // Whole blocks of 8 samples for the transposition; the extra samples are never used.
        const int run = (steps + 7) & ~7;
#if defined(BRINDEL_LANE_ENV)
        if (in_lanes) {
#if defined(BRINDEL_VECTOR_SETUP)
            const bool any = selected;
#else
            const bool any = lanes_select(b, count, run, interp, own);
#endif
            if (interp)
                lanes_pass<true>(b, s, count, run, interp_table, own, any);
            else
                lanes_pass<false>(b, s, count, run, interp_table, own, any);
        }
#endif
#if defined(BRINDEL_ONE_PASS_STATE)
        if (n <= chunk) {
            // one pass: the state after it goes straight to the floats batch_flush stores
            oscillators_rows<true>(b, s, groups, run);
            pass_floats(b, s, count, run);
        } else
#endif
        oscillators_rows(b, s, groups, run);

        // Every lane ran `run` samples: a voice that sounds through them takes the oscillators'
        // end state, the others their state after their own c samples, from their row.
#if defined(BRINDEL_ONE_PASS_STATE)
        if (n <= chunk) {
        } else
#endif
        if constexpr (vector_bookkeeping) {
            pass_state(b, s, count, run);
        } else {
            for (int j = 0; j < b.count; ++j) {
                const int c = count[j];
                if (c == 0) continue;
                const float *row = s.rows + j * chunk;
                b.y2[j] = c >= 2 ? double(row[c - 2]) : b.y1[j];
                b.y1[j] = double(row[c - 1]);
            }
        }

#if defined(BRINDEL_LANE_ENV)
        if (in_lanes) {
            lanes_outputs<N>(b, s, from, count, out, n);
            continue;
        }
#if !defined(BRINDEL_VECTOR_SETUP)
        if (by_windows) windows_select(b, count, interp);
#endif
#endif
        if constexpr (block_outputs) {
            block_pass<N>(b, s, from, count, out, s0, s1 - s0, interp, interp_table);
        } else {
            for (int j = 0; j < b.count; ++j) {
                const int c = count[j];
                if (c == 0) continue;
#if defined(BRINDEL_PAIR_READ)
                if (!in_lanes && pair_read<N>(b, s, j, out, from, count, interp, by_windows)) {
                    // the namespace's pair_read took this voice and the next (their reads the usual
                    // ones): read and added block by block, without envelope rows
                    ++j;
                    continue;
                }
#endif
                float gain[N];
                t_sample *dst[N];
                for (int k = 0; k < N; ++k) {
                    gain[k] = N > 1 ? b.gain[k][j] : 1.0f;
                    dst[k] = out[k] + from[j];
                }
                const bool pair = j + 1 < b.count && count[j + 1] == c && from[j + 1] == from[j];
                float gain1[N]; // the next voice's gains, where it pairs with this one
                if (pair)
                    for (int k = 0; k < N; ++k) gain1[k] = N > 1 ? b.gain[k][j + 1] : 1.0f;
                // the envelope row: read in lanes, or read here into the first two rows
                float *env0 = in_lanes ? s.env + j * chunk : s.env;
                if (!in_lanes) voice_env(b, j, c, interp, interp_table, env0, by_windows);
                if (pair) {
                    // the next voice sounds over the same samples (both sound through the pass,
                    // usually): the two go into the outputs together
                    float *env1 = env0 + chunk;
                    if (!in_lanes) voice_env(b, j + 1, c, interp, interp_table, env1, by_windows);
                    const float *y0 = s.rows + j * chunk, *y1 = y0 + chunk;
                    const double a0 = b.amp[j], a1 = b.amp[j + 1];
                    // (the rows are read already: the interpolation flag plays no part here)
                    pair_dispatch(a0 == 1.0, a1 == 1.0, false, [&](auto u0, auto u1, auto) {
                        voice_add_pair<N, decltype(u0)::value, decltype(u1)::value>(y0, env0, a0, gain, y1, env1, a1,
                                                                                    gain1, dst, c);
                    });
                    ++j;
                    continue;
                }
                voice_add<N>(s.rows + j * chunk, env0, b.amp[j], gain, dst, c);
            }
        }
    }
#if defined(BRINDEL_ONE_PASS_STATE)
    if (n <= chunk) {
        // pass_floats left next_y1 and next_y2, vector_setup (or pos_floats) next_pos
#if !defined(BRINDEL_VECTOR_SETUP)
        pos_floats(b);
#endif
        b.state_ready = true;
        return;
    }
#endif
#if defined(BRINDEL_VECTOR_GATHER)
    state_floats(b);
#endif
}
