#pragma once

#include "platform/WebView.h"
#include "support/FakeMainLoop.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zv::test {

// Evaluates an expression in a real page while the fake loop pumps GLib, and waits (20 s unless
// told) for its JSON value; none when the script fails or does not answer in time.
inline std::optional<nlohmann::json> evaluateInPage(
    fake::FakeMainLoop& loop, platform::WebView& view, const std::string& expression, double seconds = 20)
{
    struct Outcome {
        std::optional<nlohmann::json> value;
        bool done = false;
    };
    auto outcome = std::make_shared<Outcome>();
    view.evaluateJavaScript(expression, [outcome](platform::Result<nlohmann::json> result) {
        if (result)
            outcome->value = *result;
        outcome->done = true;
    });
    if (!loop.runUntil([&] { return outcome->done; }, seconds))
        return std::nullopt;
    return outcome->value;
}

// Waits, in real time, until the expression is true in the page.
inline bool waitForPageScript(
    fake::FakeMainLoop& loop, platform::WebView& view, const std::string& expression, double seconds = 20)
{
    auto limit = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    while (g_get_monotonic_time() < limit) {
        if (evaluateInPage(loop, view, "!!(" + expression + ")") == nlohmann::json(true))
            return true;
        loop.runUntil([] { return false; }, 0.05);
    }
    return false;
}

} // namespace zv::test
