#pragma once

#include <string>

namespace zv::diagnostics {

// What VelmorDiagnostics::redact() gives, computed without its cheap tests that skip a pattern
// which cannot match: every pattern runs over the whole text. redact() must always equal it; the
// redaction fuzzer and tests compare the two.
std::string redactEveryPattern(const std::string& text);

} // namespace zv::diagnostics
