#include "GtkWorkspace.h"

#include "GtkMainLoop.h"

#include <gtk/gtk.h>

#include <set>

namespace zv::gtk {

namespace {

constexpr int kRevealTimeoutMs = 2000;

void launchDefault(const std::string& uri)
{
    GAppLaunchContext* context = nullptr;
    if (gtk_is_initialized()) {
        if (GdkDisplay* display = gdk_display_get_default())
            context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    }
    // The outcome is not reported: a failure is silent.
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), context, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) { g_app_info_launch_default_for_uri_finish(result, nullptr); },
        nullptr);
    g_clear_object(&context);
}

std::string uriForPath(const std::string& path)
{
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string result = uri;
    g_free(uri);
    g_object_unref(file);
    return result;
}

void openParentFolders(const std::vector<std::string>& paths)
{
    std::set<std::string> folders;
    for (const auto& path : paths) {
        char* folder = g_path_get_dirname(path.c_str());
        folders.insert(folder);
        g_free(folder);
    }
    for (const auto& folder : folders)
        launchDefault(uriForPath(folder));
}

} // namespace

struct GtkWorkspace::State {
    std::function<void()> wakeHandler;
    GDBusConnection* systemBus = nullptr;
    guint sleepSubscription = 0;
    bool subscribing = false;
};

GtkWorkspace::GtkWorkspace()
    : m_state(std::make_shared<State>())
{
}

GtkWorkspace::~GtkWorkspace()
{
    if (m_state->systemBus) {
        if (m_state->sleepSubscription)
            g_dbus_connection_signal_unsubscribe(m_state->systemBus, m_state->sleepSubscription);
        g_object_unref(m_state->systemBus);
    }
}

void GtkWorkspace::openUrl(const std::string& url)
{
    launchDefault(url);
}

void GtkWorkspace::openPath(const std::string& path)
{
    launchDefault(uriForPath(path));
}

void GtkWorkspace::revealPaths(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return;
    auto* pending = new std::vector<std::string>(paths);
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::vector<std::string>> paths(static_cast<std::vector<std::string>*>(data));
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            if (!bus) {
                openParentFolders(*paths);
                return;
            }
            GVariantBuilder uris;
            g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
            for (const auto& path : *paths)
                g_variant_builder_add(&uris, "s", uriForPath(path).c_str());
            g_dbus_connection_call(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs,
                nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<std::vector<std::string>> paths(static_cast<std::vector<std::string>*>(data));
                    GError* error = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                    if (reply) {
                        g_variant_unref(reply);
                        return;
                    }
                    // No file manager on the bus, or it did not answer in time.
                    g_clear_error(&error);
                    openParentFolders(*paths);
                },
                paths.release());
            g_object_unref(bus);
        },
        pending);
}

void GtkWorkspace::setWakeHandler(std::function<void()> handler)
{
    m_state->wakeHandler = std::move(handler);
    if (m_state->systemBus || m_state->subscribing)
        return;
    m_state->subscribing = true;
    auto* weak = new std::weak_ptr<State>(m_state);
    g_bus_get(
        G_BUS_TYPE_SYSTEM, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            auto state = weak->lock();
            if (!state) {
                g_clear_object(&bus);
                return;
            }
            state->subscribing = false;
            if (!bus)
                return;
            state->systemBus = bus;
            state->sleepSubscription = g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                    gpointer data) {
                    auto* state = static_cast<State*>(data);
                    gboolean goingToSleep = TRUE;
                    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
                        g_variant_get(parameters, "(b)", &goingToSleep);
                    if (!goingToSleep && state->wakeHandler)
                        invokeGuarded(state->wakeHandler);
                },
                state.get(), nullptr);
        },
        weak);
}

bool GtkWorkspace::reduceMotion() const
{
    if (!gtk_is_initialized())
        return false;
    gboolean animations = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &animations, nullptr);
    return !animations;
}

} // namespace zv::gtk
