#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Helpers that every part of the diagnostics service uses on JSON read from files that other
// programs may have written.
namespace zv::diagnostics {

// The bytes of the regular file at `path` when it holds fewer than `limit` bytes; none when it
// cannot be opened or read, is not a regular file (a folder, a pipe, a device) or is too large.
// Opening never blocks, so a pipe named like a report cannot hang the caller.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);

// The JSON object in `text`, or none when it does not parse or is not an object. Parsing itself
// does not recurse, but copying, comparing and writing JSON do, so documents nested deeper than
// kMaxDepth count as not parsing: a file of brackets must not exhaust the stack. The limit is far
// beyond anything a real report or setting holds; writing a document this deep takes well under
// the main thread's 8 MiB of stack even in an unoptimised build with AddressSanitizer.
std::optional<nlohmann::json> parseObject(const std::string& text);
constexpr std::size_t kMaxDepth = 1000;

// An integer in the sense of the report format: a JSON number with a whole value in the signed
// 64-bit range (3.0 counts; 3.5, 2^63 and true do not).
std::optional<std::int64_t> integer(const nlohmann::json& value);
// The integer at `key` of an object, when there is one.
std::optional<std::int64_t> integerAt(const nlohmann::json& object, const std::string& key);
// The string at `key` of an object, when it is a string.
std::optional<std::string> stringAt(const nlohmann::json& object, const std::string& key);
// True for an array whose elements are all objects (an empty array included).
bool isListOfObjects(const nlohmann::json& value);

// Sorted-key compact text; empty when the value cannot be serialised (invalid UTF-8).
std::string compactText(const nlohmann::json& value);

} // namespace zv::diagnostics
