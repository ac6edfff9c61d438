// brindel_render_pair.h: what the kernel's pair of voices (voice_add_pair) and a level's own pair
// reads (pair_read) share: two neighbouring voices over the same samples, added into the outputs
// in one pass, the first voice's add before the second's on every sample, as two calls of
// voice_add would do them. Included by brindel_render_simd.cpp inside each instruction set's
// namespace, after its vf, fset1, floadu, fstoreu, fadd, fmul and add_one.
// No #include here: everything is compiled for the including namespace's instruction set.

// The gains of lanes j and j + 1 as vectors (1 with one output) and the outputs from sample f on,
// for a level's pair read (pair_run and its kin).
template <int N>
[[gnu::always_inline]] inline void pair_outputs(const batch &b, int j, t_sample *const *out, int f, vf *g0,
                                                vf *g1, t_sample **to) noexcept {
    for (int k = 0; k < N; ++k) {
        g0[k] = fset1(N > 1 ? b.gain[k][j] : 1.0f);
        g1[k] = fset1(N > 1 ? b.gain[k][j + 1] : 1.0f);
        to[k] = out[k] + f;
    }
}

// The values v0 and v1 of one block of samples from t added into the N outputs: one load and one
// store of each output block. g0, g1: the voices' gains as vectors (unused with one output).
template <int N>
[[gnu::always_inline]] inline void pair_block(t_sample *const *to, int t, vf v0, vf v1, const vf *g0,
                                              const vf *g1) noexcept {
    if constexpr (N == 1) {
        fstoreu(to[0] + t, fadd(v1, fadd(v0, floadu(to[0] + t))));
    } else {
#pragma GCC unroll 8
        for (int k = 0; k < N; ++k)
            fstoreu(to[k] + t, fadd(fmul(v1, g1[k]), fadd(fmul(v0, g0[k]), floadu(to[k] + t))));
    }
}

// Samples t to count - 1 of the pair one by one, from the voices' envelope rows env0 and env1 and
// oscillator rows y0 and y1.
template <int N>
inline void pair_tail(const float *y0, const float *env0, double amp0, const float *gain0, const float *y1,
                      const float *env1, double amp1, const float *gain1, t_sample *const *dst, int t,
                      int count) noexcept {
    for (; t < count; ++t) {
        const float v0 = float(double(env0[t]) * double(y0[t]) * amp0);
        const float v1 = float(double(env1[t]) * double(y1[t]) * amp1);
        if constexpr (N == 1) {
            add_one(dst[0][t], v0);
            add_one(dst[0][t], v1);
        } else {
            for (int k = 0; k < N; ++k) {
                add_one(dst[k][t], v0 * gain0[k]);
                add_one(dst[k][t], v1 * gain1[k]);
            }
        }
    }
}

// run(u0, u1, interp) with the three flags (amplitude exactly 1 for either voice, interpolated
// reads) as std::bool_constant arguments, so that run can give them to a template.
template <class Run>
[[gnu::always_inline]] inline void pair_dispatch(bool u0, bool u1, bool interp, Run &&run) {
    using T = std::true_type;
    using F = std::false_type;
    switch ((u0 ? 1 : 0) | (u1 ? 2 : 0) | (interp ? 4 : 0)) {
    case 0: run(F{}, F{}, F{}); break;
    case 1: run(T{}, F{}, F{}); break;
    case 2: run(F{}, T{}, F{}); break;
    case 3: run(T{}, T{}, F{}); break;
    case 4: run(F{}, F{}, T{}); break;
    case 5: run(T{}, F{}, T{}); break;
    case 6: run(F{}, T{}, T{}); break;
    default: run(T{}, T{}, T{}); break;
    }
}
