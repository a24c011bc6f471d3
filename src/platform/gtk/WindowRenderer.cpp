#include "WindowRenderer.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>

namespace zv::gtk {

bool isSoftwareGlRenderer(const std::string& name)
{
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* software : { "llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe" }) {
        if (lower.find(software) != std::string::npos)
            return true;
    }
    return false;
}

std::string chooseWindowRenderer()
{
    if (g_getenv("GSK_RENDERER"))
        return {};
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return {};
    GError* error = nullptr;
    // The display's own GL set-up, which the GL renderer and the web view's texture import make
    // anyway; the context only asks the driver for its name.
    GdkGLContext* context = gdk_display_create_gl_context(display, &error);
    std::string name;
    if (context && gdk_gl_context_realize(context, &error)) {
        gdk_gl_context_make_current(context);
        if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER)))
            name = text;
        gdk_gl_context_clear_current();
    }
    g_clear_error(&error);
    g_clear_object(&context);
    // GTK reads the variable when it realises its first window.
    if (isSoftwareGlRenderer(name))
        g_setenv("GSK_RENDERER", "cairo", TRUE);
    return name;
}

} // namespace zv::gtk
