// Sanitises arbitrary JSON objects: every result must be a valid report that sanitises to itself
// and serialises.
#include "FuzzSupport.h"

#include "diagnostics/DiagnosticsJson.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto report = zv::diagnostics::parseObject(std::string(reinterpret_cast<const char*>(data), size));
    if (!report)
        return 0;
    auto& diagnostics = zv::fuzz::fixture().diagnostics;
    auto clean = diagnostics.sanitized(*report);
    if (!clean)
        return 0;
    auto again = diagnostics.sanitized(*clean);
    if (!again || *again != *clean)
        std::abort();
    if (zv::diagnostics::compactText(*clean).empty())
        std::abort();
    if (zv::VelmorDiagnostics::fingerprint(*clean).size() != 64)
        std::abort();
    zv::VelmorDiagnostics::shouldEmail(*clean);
    return 0;
}
