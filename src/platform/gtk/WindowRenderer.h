#pragma once

#include <string>

namespace zv::gtk {

// True for the name (GL_RENDERER) of an OpenGL driver that renders on the processor: Mesa's
// llvmpipe, softpipe and swrast, and the like.
bool isSoftwareGlRenderer(const std::string& name);

// Chooses how the application's windows are drawn, once the display is open and before any window
// is realised. GTK's GL renderer on a driver that renders in software (a machine without a GPU
// driver: virtual machines, remote desktops) compiles its shader programs on the main thread at
// the first frames, about 0.1 s each, and paints the status screen many times dearer than cairo;
// there the windows are drawn with cairo. A GSK_RENDERER set by the user is kept. Returns the name
// of the driver it found (empty when OpenGL is not available or the choice was the user's).
std::string chooseWindowRenderer();

} // namespace zv::gtk
