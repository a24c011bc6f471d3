// Fingerprints arbitrary JSON values: always 64 lower-case hexadecimal digits.
#include "diagnostics/DiagnosticsJson.h"
#include "diagnostics/VelmorDiagnostics.h"

#include <cstdint>
#include <cstdlib>

// Parses the input as an object, fingerprints it and aborts on a malformed result, which the
// fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto report = zv::diagnostics::parseObject(std::string(reinterpret_cast<const char*>(data), size));
    // Input that gives no object is fingerprinted as null, so it is checked too.
    std::string print = zv::VelmorDiagnostics::fingerprint(report ? *report : nlohmann::json(nullptr));
    if (print.size() != 64 || print.find_first_not_of("0123456789abcdef") != std::string::npos)
        std::abort();
    return 0;
}
