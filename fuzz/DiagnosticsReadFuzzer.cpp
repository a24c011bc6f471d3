// Feeds arbitrary bytes through the file reader: a file of any content must give an object or
// none, never a crash, a hang or a deep recursion.
#include "FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& fixture = zv::fuzz::fixture();
    std::string path = fixture.folder + "/input.json";
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    auto object = fixture.diagnostics.read(path);
    if (object && !object->is_object())
        std::abort();
    if (object && size >= zv::VelmorDiagnostics::kLargestFile)
        std::abort();
    return 0;
}
