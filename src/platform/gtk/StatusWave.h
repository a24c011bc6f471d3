#pragma once

#include "platform/StatusScene.h"

namespace zv::gtk {

// The vertical scale of a waving bar `elapsed` seconds after its indicator started to animate.
// Before the wave's begin offset, and after a wave that does not repeat has played, the bar keeps
// its own height (scale 1). One pass goes from `from` to `to` in `duration` seconds, eased in and
// out (the cubic Bézier curve 0.42, 0, 0.58, 1) or linear; an autoreversing wave plays each pass
// forward and then backward; a repeating one goes on forever.
double waveScale(const platform::StatusScene::Wave& wave, double elapsed);

// The ease-in-ease-out timing curve: the progress reached at the fraction `time` (0...1) of a pass.
double easeInEaseOut(double time);

} // namespace zv::gtk
