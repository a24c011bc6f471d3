#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zv {

// The statements that deliver events to the editor page. Details are string-keyed objects
// serialised as compact JSON; a detail that cannot be serialised as valid UTF-8 gives no
// statement, and nothing is sent.
std::optional<std::string> pageEventStatement(const std::string& eventName, const nlohmann::json& detail);

// The answer to a diagnostics action, written without blanks after the comma and colon.
std::optional<std::string> reportResultStatement(const nlohmann::json& detail);

// The plain wake event, which carries no detail.
inline constexpr const char* kWakeEventStatement = "window.dispatchEvent(new Event('pennakor-wake'))";

// The compact JSON text of a value, or none when a string in it is not valid UTF-8.
std::optional<std::string> compactJson(const nlohmann::json& value);

} // namespace zv
