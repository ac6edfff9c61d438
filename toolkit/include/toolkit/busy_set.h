// busy_set.h: the voices a renderer visits, kept by the audio thread of either external.
//
// Bit v % 64 of word v / 64 is set when voice v was given a grain (mark, after its busy flag is
// set) and may still be busy: a superset of the busy flags, since "clear" frees voices without
// touching it. A renderer visits only these voices, in ascending order, and drops the bits of the
// voices it finds free or frees. dsp only.
#pragma once

#include <cstdint>

namespace toolkit {

template <int32_t Voices>
struct busy_set {
    static_assert(Voices % 64 == 0, "whole 64-bit words");
    static constexpr int32_t words = Voices / 64;
    uint64_t word[words];

    void mark(int32_t v) noexcept { word[v >> 6] |= uint64_t(1) << (v & 63); }
    void drop(int32_t v) noexcept { word[v >> 6] &= ~(uint64_t(1) << (v & 63)); }
    void clear() noexcept {
        for (uint64_t &w : word) w = 0;
    }
    uint64_t *begin() noexcept { return word; }
    uint64_t *end() noexcept { return word + words; }
    const uint64_t *begin() const noexcept { return word; }
    const uint64_t *end() const noexcept { return word + words; }
};

} // namespace toolkit
