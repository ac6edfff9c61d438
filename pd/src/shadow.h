// shadow.h: the shadow buffer~ record through which the externals read a Pd array.
//
// The externals read an envelope as a buffer~: a contiguous block of floats and a frame count, re-read
// at every vector. A Pd array is a block of t_word (8 bytes each on 64-bit Pd, a float in each), that
// any message may resize, refill or delete without telling anyone. So the adapter keeps, per followed
// name, a shadow record: a contiguous float copy of the array, brought up to date by sync() from
// message context only (the tick clock, once per DSP tick, and message handlers that ask), never from
// a perform routine.
//
// What sync() does, per name:
// - finds the array bound to the name (pd_findbyclass, which also looks through a name bound by
//   several objects, e.g. an array and an [r env]); none: the shadow is not valid (the externals see
//   no buffer~ of that name);
// - when the array, its data pointer or its size changed (created, replaced, resized), copies it all
//   at once into a new block: size changes are seen at the next vector;
// - otherwise copies a window of at most sync_window frames, the next one each tick: an array of up
//   to sync_window frames is copied whole every tick (a refill is seen at the next vector), a larger
//   one rolls through in ceil(frames / sync_window) ticks, at a bounded cost per tick.
// Values that are not finite (NaN, infinities) are copied as 0, so the outputs stay finite.
//
// The old block is freed when a new one replaces it: Pd runs messages and DSP on one thread, so no
// perform routine is running then, and the externals take pointer and frame count afresh at the
// start of every vector (env_refresh) before they read a sample.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pdshadow {

constexpr int sync_window = 8192; // frames copied per tick and name once the array stands

struct shadow {
    EXT_HOST_NAMESPACE::t_object obj{}; // what symbol_thing() hands out; o_class: the "buffer~" class
    int32_t valid = 0;                  // 1 while an array of this name exists
    float *samples = nullptr;           // the copy, at least one float once made
    int32_t frames = 0;
    std::unique_ptr<float[]> block;
    const void *array = nullptr;        // the array, data and size seen at the last sync
    const t_word *words = nullptr;
    int size = -1;
    int cursor = 0;                     // next frame of the rolling window
    bool warned = false;                // "multiply defined" posted for this name
};

inline const shadow *as_shadow(const EXT_HOST_NAMESPACE::t_object *b,
                               const EXT_HOST_NAMESPACE::t_messlist *buffer_class) {
    if (!b || b->o_class != buffer_class) return nullptr;
    return static_cast<const shadow *>(b->o_host);
}

// Copies frames [from, from + count) of a t_word array into dst, non-finite values as 0. The float
// of a t_word is its first 4 bytes; with SSE2, four frames at a time: two loads of two words, their
// floats gathered by one shuffle, the non-finite ones (all exponent bits set) masked to 0.
inline void copy_words(const t_word *src, float *dst, int from, int count) {
    int i = from;
    const int end = from + count;
#if defined(__SSE2__)
    static_assert(sizeof(t_word) == 8, "two words per 128-bit load");
    const __m128i exponent = _mm_set1_epi32(0x7f800000);
    for (; i + 4 <= end; i += 4) {
        const __m128 a = _mm_loadu_ps(reinterpret_cast<const float *>(src + i));
        const __m128 b = _mm_loadu_ps(reinterpret_cast<const float *>(src + i + 2));
        const __m128 v = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128i bits = _mm_and_si128(_mm_castps_si128(v), exponent);
        const __m128 finite = _mm_castsi128_ps(_mm_xor_si128(_mm_cmpeq_epi32(bits, exponent),
                                                            _mm_set1_epi32(-1)));
        _mm_storeu_ps(dst + i, _mm_and_ps(v, finite));
    }
#endif
    for (; i < end; ++i) {
        const float v = src[i].w_float;
        dst[i] = std::isfinite(v) ? v : 0.0f;
    }
}

// One sync step of the window that follows `cursor` (message context). Returns the new cursor.
inline int copy_window(const t_word *src, float *dst, int frames, int cursor) {
    if (frames <= sync_window) {
        copy_words(src, dst, 0, frames);
        return 0;
    }
    if (cursor < 0 || cursor >= frames) cursor = 0;
    const int count = cursor + sync_window <= frames ? sync_window : frames - cursor;
    copy_words(src, dst, cursor, count);
    cursor += count;
    return cursor >= frames ? 0 : cursor;
}

#ifdef PD_MAJOR_VERSION
// Pd's list of the objects bound to one name when there are several (m_pd.c; not in the public
// headers, and its first two fields unchanged since Pd's first releases). pd_findbyclass walks it
// too, but posts "warning: NAME: multiply defined" at every call when two arrays share the name;
// called every tick, that would flood the console. So a list is walked here (the same answer: the
// last array bound), and the warning is posted once per name.
struct pd_bindelem {
    t_pd *e_who;
    pd_bindelem *e_next;
};
struct pd_bindlist {
    t_pd b_pd;
    pd_bindelem *b_list;
};

inline t_garray *find_array(t_symbol *name, bool &warned) {
    if (!name || !name->s_thing) return nullptr;
    t_pd *thing = name->s_thing;
    if (*thing == garray_class) return reinterpret_cast<t_garray *>(thing);
    if (std::strcmp(class_getname(*thing), "bindlist") != 0) {
        return reinterpret_cast<t_garray *>(pd_findbyclass(name, garray_class));
    }
    t_garray *found = nullptr;
    int arrays = 0;
    for (const pd_bindelem *e = reinterpret_cast<const pd_bindlist *>(thing)->b_list; e; e = e->e_next) {
        if (e->e_who && *e->e_who == garray_class) {
            found = reinterpret_cast<t_garray *>(e->e_who);
            ++arrays;
        }
    }
    if (arrays > 1 && !warned) {
        post("warning: %s: multiply defined", name->s_name);
        warned = true;
    }
    return found;
}

inline void sync(shadow &s, t_symbol *name) {
    t_garray *a = find_array(name, s.warned);
    int n = 0;
    t_word *words = nullptr;
    if (!a || !garray_getfloatwords(a, &n, &words) || !words || n < 0) {
        s.valid = 0;
        s.array = nullptr;
        s.words = nullptr;
        s.size = -1;
        return;
    }
    if (a != s.array || words != s.words || n != s.size) {
        // Created, replaced or resized: a new block, copied whole.
        std::unique_ptr<float[]> block(new (std::nothrow) float[n > 0 ? size_t(n) : 1]);
        if (!block) { // no memory for the copy: no buffer~ of this name until there is
            s.valid = 0;
            s.array = nullptr;
            s.words = nullptr;
            s.size = -1;
            return;
        }
        block[0] = 0.0f;
        copy_words(words, block.get(), 0, n);
        s.block = std::move(block);
        s.samples = s.block.get();
        s.frames = n;
        s.array = a;
        s.words = words;
        s.size = n;
        s.cursor = 0;
    } else {
        s.cursor = copy_window(words, s.samples, n, s.cursor);
    }
    s.valid = 1;
}
#endif

} // namespace pdshadow
