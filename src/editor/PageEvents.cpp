/*
 * Builds the JavaScript text that hands events to the page: both statement builders serialise
 * their detail through compactJson and pass a missing result on to the caller.
 */
#include "editor/PageEvents.h"

namespace zv {

std::optional<std::string> compactJson(const nlohmann::json& value)
{
    try {
        // The strict handler makes dump throw on invalid UTF-8, which the catch turns into no
        // value.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> pageEventStatement(const std::string& eventName, const nlohmann::json& detail)
{
    auto json = compactJson(detail);
    if (!json)
        return std::nullopt;
    return "window.dispatchEvent(new CustomEvent('" + eventName + "', {detail: " + *json + "}))";
}

std::optional<std::string> reportResultStatement(const nlohmann::json& detail)
{
    auto json = compactJson(detail);
    if (!json)
        return std::nullopt;
    return "window.dispatchEvent(new CustomEvent('pennakor-report-result',{detail:" + *json + "}))";
}

} // namespace zv
