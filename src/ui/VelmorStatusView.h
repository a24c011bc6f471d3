#pragma once

#include "platform/StatusScene.h"

#include <functional>
#include <optional>
#include <string>

namespace zv {

// The full-window status screen shown whenever the editor is not: the logo, an activity
// indicator (waiting) or buttons (failures), a title and a detail line on a dark background
// with a soft violet glow. Built once, in code; the window draws its scene.
class VelmorStatusView {
public:
    // `logoPath` is used only when the file is there and holds an image. `reduceMotion` is the
    // accessibility setting read by the caller now: the bars then stand still at full height.
    VelmorStatusView(
        std::string message, std::string detail, std::optional<std::string> logoPath, bool error, bool reduceMotion);

    // Appends a push button as the last item of the stack.
    void addAction(std::string title, std::function<void()> action);

    const platform::StatusScene& scene() const { return m_scene; }

private:
    platform::StatusScene m_scene;
};

} // namespace zv
