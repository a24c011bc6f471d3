// Redacts arbitrary text. The result must equal the four patterns applied one after another to
// the whole text (the cheap tests that skip a pattern must never skip a match, whatever case
// folding does), and redacting it again must change nothing.
#include "diagnostics/DiagnosticsRedaction.h"
#include "diagnostics/VelmorDiagnostics.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string once = zv::VelmorDiagnostics::redact(text);
    if (once != zv::diagnostics::redactEveryPattern(text))
        std::abort();
    if (zv::VelmorDiagnostics::redact(once) != once)
        std::abort();
    return 0;
}
