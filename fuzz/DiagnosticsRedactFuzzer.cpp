// Redacts arbitrary text: redacting the result again must change nothing.
#include "diagnostics/VelmorDiagnostics.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string once = zv::VelmorDiagnostics::redact(text);
    if (zv::VelmorDiagnostics::redact(once) != once)
        std::abort();
    return 0;
}
