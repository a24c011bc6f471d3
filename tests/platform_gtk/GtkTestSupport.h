#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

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

// The render node a widget draws now, as GTK keeps it for the next frame.
inline GskRenderNode* drawnNode(GtkWidget* widget)
{
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, gtk_widget_get_width(widget), gtk_widget_get_height(widget));
    g_object_unref(paintable);
    return gtk_snapshot_free_to_node(snapshot);
}

// The widget as its window's renderer draws it on screen; the caller owns the texture.
inline GdkTexture* renderedTexture(GtkWidget* widget)
{
    GskRenderNode* node = drawnNode(widget);
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
    graphene_rect_t area = GRAPHENE_RECT_INIT(
        0, 0, static_cast<float>(gtk_widget_get_width(widget)), static_cast<float>(gtk_widget_get_height(widget)));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &area);
    gsk_render_node_unref(node);
    return texture;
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
