// shapes.cpp: envelope shapes over x = k / (frames - 1), 0 at the first frame and 1 at the last, so
// the symmetric shapes are symmetric frame for frame and a one-frame buffer holds 1.0.
#include "shapes.hpp"

#include <cmath>
#include <numbers>

namespace ghtool {

namespace {

double tukey(double x, double ratio) {
    if (ratio <= 0.0)
        return 1.0;
    double half = ratio / 2.0; // length of each cosine taper, as a fraction of the whole
    double pi = std::numbers::pi;
    if (x < half)
        return 0.5 - 0.5 * std::cos(pi * x / half);
    if (x > 1.0 - half)
        return 0.5 - 0.5 * std::cos(pi * (1.0 - x) / half);
    return 1.0;
}

enum class Kind { Hann, Triangle, Rectangle, RampUp, RampDown, Gaussian, ExpDecay, Tukey };

Kind kind_of(const std::string &k) {
    if (k == "hann")
        return Kind::Hann;
    if (k == "triangle")
        return Kind::Triangle;
    if (k == "rampup")
        return Kind::RampUp;
    if (k == "rampdown")
        return Kind::RampDown;
    if (k == "gaussian")
        return Kind::Gaussian;
    if (k == "expdecay")
        return Kind::ExpDecay;
    if (k == "tukey")
        return Kind::Tukey;
    return Kind::Rectangle;
}

double shape_at(Kind k, double param, double x) {
    const double pi = std::numbers::pi;
    switch (k) {
    case Kind::Hann: return 0.5 - 0.5 * std::cos(2.0 * pi * x);
    case Kind::Triangle: return 1.0 - std::fabs(2.0 * x - 1.0);
    case Kind::RampUp: return x;
    case Kind::RampDown: return 1.0 - x;
    case Kind::Gaussian: {
        double d = (x - 0.5) / param;
        return std::exp(-0.5 * d * d);
    }
    case Kind::ExpDecay: return std::exp(-param * x);
    case Kind::Tukey: return tukey(x, param);
    case Kind::Rectangle: break;
    }
    return 1.0;
}

} // namespace

std::vector<float> make_shape(const ShapeDef &shape, const volatile std::sig_atomic_t *stop) {
    std::vector<float> out(static_cast<size_t>(shape.frames > 0 ? shape.frames : 0));
    if (out.size() == 1) {
        out[0] = 1.0f;
        return out;
    }
    const Kind kind = kind_of(shape.kind);
    const double last = static_cast<double>(out.size() - 1);
    for (size_t k = 0; k < out.size(); ++k) {
        // A 16M-frame shape takes a while: look at the interrupt flag every 64k frames.
        if ((k & 0xffff) == 0 && stop && *stop)
            return {};
        double v = shape_at(kind, shape.param, static_cast<double>(k) / last);
        // Rounding can leave a hair outside 0..1 (the cosines at the ends); keep the promise.
        out[k] = static_cast<float>(v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v);
    }
    return out;
}

} // namespace ghtool
