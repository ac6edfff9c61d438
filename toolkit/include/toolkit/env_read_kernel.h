// env_read_kernel.h: the envelope read's vector kernel, written once against the primitives of
// env_read_simd.h and included once per instruction set inside that set's namespace (no include
// guard: each inclusion is a kernel of its own).
//
// A read inside the frames goes in groups of samples whose reads all lie within K frames from the
// group's lowest index (its first sample forwards, its last backwards). The group's window is
// loaded once (the frames and, with interpolation, the frames one on: the partners), then each
// block of W samples picks its frames from it. Near the envelope's end the window starts at most
// at `top`, so that it never reaches past the last frame: the reads stay within it, as they are
// inside the frames. The lanes step in 32 bits from the offset relative to the window's first
// frame: there the index (under K) and the weight bits (6 to 15, the offset's own) are exact.
// The group size is the largest power-of-two number of blocks (up to max_blocks) whose reads are
// sure to fit K frames at this step; a step too large even for one block, or an envelope shorter
// than a window, takes the kernel's scalar loop. Without a window (K = 0, each lane loads its own
// frames) a group is the whole read.

// The scalar loop, with the weights computed instead of read from the table (the same values).
TOOLKIT_ENV_INLINE void scalar_read(const float *env, int64_t base, int64_t offset, int64_t step,
                                    int32_t len, bool interp, float *out) noexcept {
    for (int32_t t = 0; t < len; ++t) {
        const int64_t i = base + (offset >> 16);
        if (interp) {
            const float w1 = float(int32_t(offset & 0xffc0)) * (1.0f / 65536.0f);
            out[t] = w1 * env[i + 1] + (1.0f - w1) * env[i];
        } else {
            out[t] = env[i];
        }
        offset += step;
    }
}

// One read's constants.
struct reader {
    const float *env;
    int64_t base, offset, step;
    int64_t top;   // highest window start (K > 0)
    vi tstep;      // lane x step, low 32 bits
    vi bstep;      // W x step in every lane
    int32_t group; // samples per window, a multiple of W; 0: the scalar loop reads
    bool interp;
};

// Prepares a read inside the frames (every index, and its partner with interp, in 0..last).
TOOLKIT_ENV_INLINE void reader_begin(reader &r, const float *env, int64_t last, int64_t base,
                                     int64_t offset, int64_t step, bool interp) noexcept {
    r.env = env;
    r.base = base;
    r.offset = offset;
    r.step = step;
    r.interp = interp;
    const int64_t a = step < 0 ? -step : step;
    r.group = 0;
    if constexpr (K == 0) {
        // The lanes' positions relative to the lowest index stay below 2^31 over 4096 samples.
        r.top = 0;
        if (a <= (int64_t(1) << 18)) r.group = max_blocks * W;
    } else {
        // A window from `top` on (and its partners) ends at the last frame at most.
        r.top = last - K + (interp ? 0 : 1);
        // g samples from an offset with fraction f reach floor((f + (g - 1) |step|) / 65536) frames
        // past their first: at most K - 1 for every f below 65536 when (g - 1) |step| stays at or
        // below (K - 1) x 65536.
        constexpr int64_t room = (K - 1) * int64_t(65536);
        if (r.top >= 0) {
            for (int32_t g = max_blocks * W; g >= W; g /= 2) {
                if (a * (g - 1) <= room) {
                    r.group = g;
                    break;
                }
            }
        }
    }
    r.tstep = lane_steps(low32(step));
    r.bstep = iset1(low32(int64_t(W) * step));
}

// The window of samples t to t + m - 1 and the lanes' positions in it for the first block.
struct group_state {
    window win;
    vi pos;
};

TOOLKIT_ENV_INLINE group_state group_at(const reader &r, int32_t t, int32_t m) noexcept {
    const int64_t off = r.offset + int64_t(t) * r.step;
    int64_t low = (off + (r.step < 0 ? int64_t(m - 1) * r.step : 0)) >> 16; // from base
    if constexpr (K > 0) {
        if (r.base + low > r.top) low = r.top - r.base;
    }
    return {window_at(r.env + (r.base + low), r.interp), iadd(iset1(low32(off - low * 65536)), r.tstep)};
}

// The values of one block whose lanes sit at pos in the window.
TOOLKIT_ENV_INLINE vf block_values(const window &w, vi pos, bool interp) noexcept {
    const vi rel = ishr16(pos);
    if (!interp) return pick(w, rel);
    vf e0, e1;
    pick2(w, rel, e0, e1);
    const vf w1 = weight(pos);
    const vf w0 = fsub(fset1(1.0f), w1);
    return fadd(fmul(w1, e1), fmul(w0, e0));
}

// Reads len values (len at most 4096) with a prepared reader.
template <bool Interp>
TOOLKIT_ENV_INLINE void read_groups(const reader &r, int32_t len, float *out) noexcept {
    if (r.group == 0) {
        scalar_read(r.env, r.base, r.offset, r.step, len, Interp, out);
        return;
    }
    const int32_t whole = whole_blocks ? len - len % W : len;
    int32_t t = 0;
    while (t < whole) {
        const int32_t m = whole - t < r.group ? whole - t : r.group;
        group_state g = group_at(r, t, m);
        int32_t j = 0;
        for (; j + W <= m; j += W) {
            store(out + t + j, block_values(g.win, g.pos, Interp));
            g.pos = iadd(g.pos, r.bstep);
        }
        // With whole blocks, m is a multiple of W (as group is): no part is left.
        if (!whole_blocks && j < m) store_part(out + t + j, block_values(g.win, g.pos, Interp), m - j);
        t += m;
    }
    if (whole_blocks && t < len)
        scalar_read(r.env, r.base, r.offset + int64_t(t) * r.step, r.step, len - t, Interp, out + t);
}

// The kernel of a piece inside the frames: len values (at most 4096) from offset.
TOOLKIT_ENV_INLINE void read_inside(const float *env, int64_t last, int64_t base, int64_t offset,
                                    int64_t step, int32_t len, bool interp, float *out) noexcept {
    TOOLKIT_LEVEL_TRACE(level);
    reader r;
    reader_begin(r, env, last, base, offset, step, interp);
    if (interp)
        read_groups<true>(r, len, out);
    else
        read_groups<false>(r, len, out);
}

// True for 1 to 4096 samples from the cursor whose every index (and its partner with interp) lies in
// 0..last: a piece the kernel reads without clamping.
TOOLKIT_ENV_INLINE bool usual_piece(const env_cursor &cur, int32_t n, bool interp) noexcept {
    if (n < 1 || n > 4096) return false;
    const int64_t i_first = cur.base + (cur.offset >> 16);
    const int64_t i_end = cur.base + ((cur.offset + int64_t(n - 1) * cur.step) >> 16);
    const int64_t lo = i_first < i_end ? i_first : i_end;
    const int64_t hi = i_first < i_end ? i_end : i_first;
    return lo >= 0 && (interp ? hi < cur.last : hi <= cur.last);
}

// The usual read of a vector, the whole of it inside the frames: 1 to 4096 samples, every index
// (and its partner with interp) in 0..last. Reads them, advances the cursor and returns true;
// false (nothing read) for any other read.
TOOLKIT_ENV_INLINE bool read_usual(env_cursor &cur, int32_t n, bool interp, float *out) noexcept {
    const int64_t base = cur.base;
    const int64_t step = cur.step;
    const int64_t offset = cur.offset;
    const int64_t last = cur.last;
    if (!usual_piece(cur, n, interp)) return false;
    read_inside(cur.samples, last, base, offset, step, n, interp, out);
    cur.offset = offset + int64_t(n) * step;
    return true;
}

// The usual read of a piece (1 to 4096 samples) that one group takes: what read_usual gives,
// without the reader's set-up and the search for the group size, for renderers that read a few
// samples per voice and vector (small vectors; at SSE2, where a group is the whole read, any). The group read_groups would use is at least g
// samples (g: the power-of-two number of blocks at or above n) when g samples fit a window, so one
// group covers the piece and the values are the same. Reads, advances the cursor and returns true;
// false (nothing read) for any other read.
template <bool Interp>
TOOLKIT_ENV_INLINE bool read_short(env_cursor &cur, int32_t n, float *out) noexcept {
    const int64_t base = cur.base;
    const int64_t step = cur.step;
    const int64_t offset = cur.offset;
    const int64_t last = cur.last;
    if (!usual_piece(cur, n, Interp)) return false;
    const int64_t a = step < 0 ? -step : step;
    int64_t top = 0;
    if constexpr (K == 0) {
        // One group is the whole read (n is at most 4096 = max_blocks x W).
        if (a > (int64_t(1) << 18)) return false;
    } else {
        int32_t g = W;
        while (g < n) g *= 2;
        if (g > max_blocks * W) return false;
        top = last - K + (Interp ? 0 : 1);
        if (top < 0 || a * (g - 1) > (K - 1) * int64_t(65536)) return false;
    }
    const int32_t m = whole_blocks ? n - n % W : n; // the group's samples; the scalar loop the rest
    if (m > 0) {
        // group_at and read_groups' blocks for the one group
        int64_t low = (offset + (step < 0 ? int64_t(m - 1) * step : 0)) >> 16; // from base
        if constexpr (K > 0) {
            if (base + low > top) low = top - base;
        }
        const window w = window_at(cur.samples + (base + low), Interp);
        vi pos = iadd(iset1(low32(offset - low * 65536)), lane_steps(low32(step)));
        const vi bstep = iset1(low32(int64_t(W) * step));
        int32_t j = 0;
        if constexpr (K == 0) {
            // Without a window the loop is the whole read: two blocks per round halve its count
            // and branch.
#pragma GCC unroll 2
            for (; j + W <= m; j += W) {
                store(out + j, block_values(w, pos, Interp));
                pos = iadd(pos, bstep);
            }
        } else {
            for (; j + W <= m; j += W) {
                store(out + j, block_values(w, pos, Interp));
                pos = iadd(pos, bstep);
            }
        }
        if (!whole_blocks && j < m) store_part(out + j, block_values(w, pos, Interp), m - j);
    }
    if (m < n) scalar_read(cur.samples, base, offset + int64_t(m) * step, step, n - m, Interp, out + m);
    cur.offset = offset + int64_t(n) * step;
    return true;
}
