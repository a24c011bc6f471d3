/*
 * Checks the wave animation of the status bars against numbers worked out beforehand. One table
 * holds points of the easing curve by themselves, the next feeds whole waves and elapsed seconds
 * to waveScale, and the expected eased scales reuse the progress values of the first table. A wave
 * that has not begun, has played out or has no duration must give the scale 1, the bar's own
 * height.
 */
#include "platform/gtk/StatusWave.h"

#include <gtest/gtest.h>

using zv::gtk::easeInEaseOut;
using zv::gtk::waveScale;
using Wave = zv::platform::StatusScene::Wave;

TEST(StatusWaveTest, EaseInEaseOutFollowsItsCurve)
{
    // The curve's y at each x, found by bisecting the Bézier curve (0.42, 0) (0.58, 1) apart.
    const struct {
        double time;
        double progress;
    } cases[] = {
        { 0, 0 },
        { 0.1, 0.019722453548311196 },
        { 0.25, 0.1291619310473198 },
        { 0.5, 0.5 },
        { 0.75, 0.8708380689526802 },
        { 0.9, 0.9802775464516889 },
        { 1, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_NEAR(easeInEaseOut(c.time), c.progress, 1e-7);
    }
}

TEST(StatusWaveTest, WaveScaleKeepsOffsetDurationEasingReversalAndRepetition)
{
    // The status screen's waves: 0.35 to 1, autoreversing, repeating, eased.
    const Wave bar { 0.35, 1, 0.8, 0.1, true, true, true };
    // The distance from 0.35 to 1. An eased scale is 0.35 + span * progress: a quarter into the
    // first pass that is 0.35 + 0.65 * 0.12916, about 0.434.
    const double span = 0.65;
    // Ends at 2 so that its last value cannot be mistaken for the resting height: 1.998 at 0.999
    // s, then 1 from 1 s on.
    const Wave linearOnce { 0, 2, 1, 0, false, false, false };
    const Wave backAndForthOnce { 0.5, 1, 1, 0, true, false, false };
    // The case at 0.5 + 2.25 s is past the offset by two whole passes and a quarter, so without
    // reversing the scale is 0.25.
    const Wave linearRepeating { 0, 1, 1, 0.5, false, true, false };
    const struct {
        const char* name;
        Wave wave;
        double elapsed;
        double scale;
    } cases[] = {
        { "before the begin offset", bar, 0, 1 },
        { "just before the begin offset", bar, 0.0999, 1 },
        { "at the begin offset", bar, 0.1, 0.35 },
        { "a quarter into the first pass", bar, 0.1 + 0.2, 0.35 + span * 0.1291619310473198 },
        { "half-way through the first pass", bar, 0.1 + 0.4, 0.35 + span * 0.5 },
        { "end of the first pass", bar, 0.1 + 0.8, 1 },
        { "a quarter into the pass back", bar, 0.1 + 0.8 + 0.2, 0.35 + span * 0.8708380689526802 },
        { "back at the start", bar, 0.1 + 1.6, 0.35 },
        { "ten cycles later", bar, 0.1 + 16 + 0.2, 0.35 + span * 0.1291619310473198 },
        { "linear", linearOnce, 0.25, 0.5 },
        { "linear near its end", linearOnce, 0.999, 1.998 },
        { "played once, then its own height", linearOnce, 1, 1 },
        { "long after playing once", linearOnce, 5, 1 },
        { "on its way back", backAndForthOnce, 1.5, 0.75 },
        { "back and forth played", backAndForthOnce, 2.5, 1 },
        { "repeating without reversing", linearRepeating, 0.5 + 2.25, 0.25 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(waveScale(c.wave, c.elapsed), c.scale, 1e-7);
    }
}

TEST(StatusWaveTest, WaveWithoutDurationKeepsTheBarsHeight)
{
    // With no duration there is no position within a pass to compute, so the result must be
    // exactly 1 although the wave repeats and 3 s have passed.
    EXPECT_EQ(waveScale(Wave { 0.35, 1, 0, 0, true, true, true }, 3), 1);
}
