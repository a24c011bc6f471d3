#include "StatusWave.h"

#include <algorithm>
#include <cmath>

namespace zv::gtk {

namespace {

// One coordinate of a cubic Bézier curve from 0 to 1 with the inner control points `a` and `b`.
double bezier(double t, double a, double b)
{
    double u = 1 - t;
    return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
}

double bezierSlope(double t, double a, double b)
{
    double u = 1 - t;
    return 3 * u * u * a + 6 * u * t * (b - a) + 3 * t * t * (1 - b);
}

} // namespace

double easeInEaseOut(double time)
{
    constexpr double x1 = 0.42, y1 = 0, x2 = 0.58, y2 = 1;
    time = std::clamp(time, 0.0, 1.0);
    // The curve's parameter where its x is `time`: Newton's method from a good guess, with
    // bisection as the fallback where the slope is too flat.
    double t = time;
    for (int i = 0; i < 8; ++i) {
        double error = bezier(t, x1, x2) - time;
        if (std::abs(error) < 1e-9)
            return bezier(t, y1, y2);
        double slope = bezierSlope(t, x1, x2);
        if (std::abs(slope) < 1e-6)
            break;
        t -= error / slope;
        if (t < 0 || t > 1)
            break;
    }
    double low = 0, high = 1;
    t = time;
    for (int i = 0; i < 60; ++i) {
        double x = bezier(t, x1, x2);
        if (std::abs(x - time) < 1e-9)
            break;
        (x < time ? low : high) = t;
        t = (low + high) / 2;
    }
    return bezier(t, y1, y2);
}

double waveScale(const platform::StatusScene::Wave& wave, double elapsed)
{
    double local = elapsed - wave.beginOffset;
    if (local < 0 || !(wave.duration > 0))
        return 1;
    // A cycle is one pass, or a pass forward and one back.
    double cycle = wave.autoreverses ? 2 * wave.duration : wave.duration;
    if (!wave.repeatsForever && local >= cycle)
        return 1;
    double within = std::fmod(local, cycle);
    double progress = within / wave.duration;
    if (progress > 1)
        progress = 2 - progress;
    progress = std::clamp(progress, 0.0, 1.0);
    double eased = wave.easeInEaseOut ? easeInEaseOut(progress) : progress;
    return wave.from + (wave.to - wave.from) * eased;
}

} // namespace zv::gtk
