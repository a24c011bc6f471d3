/*
 * Checks how drawing is chosen for the GTK windows: a driver name is classed as software or
 * hardware, and chooseWindowRenderer acts on that class through the GSK_RENDERER environment
 * variable. The variable belongs to the whole process, so the test that changes it keeps the
 * earlier value in a guard object that puts it back.
 */
#include "platform/gtk/WindowRenderer.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>

using zv::gtk::chooseWindowRenderer;
using zv::gtk::isSoftwareGlRenderer;

TEST(WindowRendererTest, TellsSoftwareDriversFromHardwareOnes)
{
    const struct {
        const char* name;
        bool software;
    } cases[] = {
        { "llvmpipe (LLVM 15.0.6, 256 bits)", true },
        { "softpipe", true },
        { "Mesa X11 swrast", true },
        { "Microsoft Corporation - GDI Generic Software Rasterizer", true },
        { "LLVMPIPE", true },
        { "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false },
        { "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false },
        { "NVIDIA GeForce RTX 3060/PCIe/SSE2", false },
        { "virgl (Mesa 22.3.6)", false },
        { "", false },
    };
    // Case must not matter ("LLVMPIPE"), and a mention of LLVM alone must not count: the AMD name
    // contains "LLVM 15.0.6" and is still hardware.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSoftwareGlRenderer(c.name), c.software);
    }
}

// Restores GSK_RENDERER as it was when the test started.
class SavedRendererVariable {
public:
    SavedRendererVariable()
    {
        // An unset variable leaves m_value empty, which the destructor tells apart from one set to
        // an empty string.
        if (const char* value = g_getenv("GSK_RENDERER"))
            m_value = value;
    }
    ~SavedRendererVariable()
    {
        if (m_value)
            g_setenv("GSK_RENDERER", m_value->c_str(), TRUE);
        else
            g_unsetenv("GSK_RENDERER");
    }

private:
    std::optional<std::string> m_value;
};

TEST(WindowRendererTest, ASoftwareDriverDrawsWithCairoAndAUsersChoiceStays)
{
    gtk_init();
    SavedRendererVariable saved;

    // A value from the surrounding environment would count as the user's choice and hide the
    // automatic one.
    g_unsetenv("GSK_RENDERER");
    std::string driver = chooseWindowRenderer();
    // The tests run under Xvfb, whose GL is always Mesa's software driver: the windows go to cairo.
    EXPECT_TRUE(isSoftwareGlRenderer(driver)) << driver;
    EXPECT_STREQ(g_getenv("GSK_RENDERER"), "cairo");

    g_setenv("GSK_RENDERER", "gl", TRUE);
    // An empty result goes with a variable that was already set, and "gl" must still be there
    // afterwards.
    EXPECT_EQ(chooseWindowRenderer(), "");
    EXPECT_STREQ(g_getenv("GSK_RENDERER"), "gl");
}
