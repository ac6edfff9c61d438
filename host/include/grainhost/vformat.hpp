// grainhost/vformat.hpp: a printf-style line of any length, for the console of either host (our
// runtime's post() and error(), and the Pd adapter's). Allocates: never call it from a perform
// routine.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace grainhost {

// The text fmt and ap make, or an empty string for a null fmt or an encoding error.
inline std::string vformat(const char *fmt, va_list ap) {
    if (!fmt) return {};
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    const int len = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (len < 0) return {};
    if (static_cast<size_t>(len) < sizeof small) return std::string(small, static_cast<size_t>(len));
    std::string out(static_cast<size_t>(len) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(len));
    return out;
}

} // namespace grainhost
