#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zv::platform {

// Colours are given as components in 0...1. `calibrated` marks the device-independent
// calibrated space of the original design; backends render both as sRGB.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Color&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// A full-window status screen, described as data: the backend draws it, the fake records it.
// Coordinates are points with the origin at the top left.
struct StatusScene {
    struct Glow {
        Color accent;
        double centreOpacity = 0;
        double edgeOpacity = 0;
        Size size; // an ellipse of this size, centred on the view
    };

    // A repeating "scale in Y" animation about the bar's centre.
    struct Wave {
        double from = 1;
        double to = 1;
        double duration = 0;
        double beginOffset = 0; // seconds after the view is built
        bool autoreverses = true;
        bool repeatsForever = true;
        bool easeInEaseOut = true;
    };

    struct Bar {
        double x = 0, y = 0, width = 0, height = 0;
        double cornerRadius = 0;
        Color color;
        std::optional<Wave> wave;
    };

    struct Logo {
        std::string path;
        Size size;
        bool templateTint = true; // drawn in `tint`, keeping only the image's alpha
        Color tint;
        std::string accessibilityLabel;
    };

    struct Indicator {
        Size size;
        std::string accessibilityLabel;
        std::vector<Bar> bars;
    };

    enum class Weight { Regular, Medium };

    struct Label {
        std::string text;
        double fontSize = 13;
        Weight weight = Weight::Regular;
        Color color;
        bool wraps = true;
        bool centred = true;
    };

    struct Button {
        std::string title;
        std::function<void()> action;
    };

    using Element = std::variant<Logo, Indicator, Label, Button>;

    struct Item {
        Element element;
        // Space after this element; none means the stack's spacing.
        std::optional<double> spacingAfter;
    };

    Color background;
    Glow glow;
    double spacing = 0;
    double width = 0; // the stack's fixed width, centred in the view
    std::vector<Item> stack;
};

} // namespace zv::platform
