#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace zv::gtk::testing {

// Runs the default main context until `done` holds or `seconds` pass; true when it held.
inline bool runUntil(const std::function<bool()>& done, double seconds = 5)
{
    gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    while (!done()) {
        if (g_get_monotonic_time() > deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// Runs the default main context for `seconds`.
inline void spin(double seconds)
{
    runUntil([] { return false; }, seconds);
}

// A fresh folder removed at the end of the test.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        char* path = g_dir_make_tmp("zv-gtk-test-XXXXXX", nullptr);
        m_path = path;
        g_free(path);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(m_path); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace zv::gtk::testing
