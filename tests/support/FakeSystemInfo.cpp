/*
 * Looks up scripted environment values and makes predictable UUIDs from a counter.
 */
#include "FakeSystemInfo.h"

#include <cstdio>
#include <unistd.h>

namespace zv::fake {

FakeSystemInfo::FakeSystemInfo()
    : m_processIdentifier(static_cast<int>(::getpid()))
{
}

std::optional<std::string> FakeSystemInfo::environmentValue(const std::string& key) const
{
    auto it = m_environment.find(key);
    if (it == m_environment.end())
        return std::nullopt;
    return it->second;
}

std::string FakeSystemInfo::makeUuid() const
{
    // 36 characters and the terminator. The counter is printed in hexadecimal, so the tenth UUID
    // ends in A.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012X", ++m_uuidCount);
    return text;
}

} // namespace zv::fake
