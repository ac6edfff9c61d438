// shapes.hpp: the generated shapes a patch can fill a buffer~ with (envelopes for the grains).
// Pure functions, any thread.
#pragma once

#include <csignal>
#include <vector>

#include "patch.hpp"

namespace ghtool {

// `frames` samples of the shape, frame 0 at the start of the grain and the last frame at its end.
// Every value is finite and within 0..1. When `*stop` becomes non-zero (a signal handler) while
// the shape is made, it returns an empty vector; the caller checks `*stop`.
std::vector<float> make_shape(const ShapeDef &shape, const volatile std::sig_atomic_t *stop = nullptr);

} // namespace ghtool
