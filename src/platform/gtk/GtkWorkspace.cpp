/*
 * Opens URLs and local paths in the user's default applications, reveals files in a file manager,
 * reports resume from sleep and reads the desktop's animation setting. Opening and revealing are
 * asynchronous: the calls return nothing, and a failed launch surfaces later through the
 * open-failure handler. Completions hold the shared state weakly, so one that arrives after the
 * workspace is gone finds no handler to call. Revealing tries the session bus first and falls back
 * to launching the parent folders, which is how its failures can reach the same handler.
 */
#include "GtkWorkspace.h"

#include "GtkMainLoop.h"

#include <gtk/gtk.h>

#include <set>

namespace zv::gtk {

namespace {

// Milliseconds a file manager has to answer a reveal request before the parent folders are opened
// instead.
constexpr int kRevealTimeoutMs = 2000;

// What a failed request tries to open, for the failure handler: the path of a local file, else
// the URI itself.
std::string targetOf(const std::string& uri)
{
    // Yields null for a URI that is not a valid local file URI, which selects the URI itself
    // below; g_free accepts that null.
    char* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    std::string target = path ? path : uri;
    g_free(path);
    return target;
}

} // namespace

// Owned by the workspace and reached weakly by pending launches and bus requests. The sleep
// subscription holds a plain pointer to it, so it has to be unsubscribed before the state goes
// away.
struct GtkWorkspace::State {
    std::function<void()> wakeHandler;
    std::function<void(const std::string&, const platform::Error&)> openFailureHandler;
    GDBusConnection* systemBus = nullptr;
    guint sleepSubscription = 0;
    bool subscribing = false;
};

namespace {

// Without an initialised GTK or a default display the context stays null and the launch goes ahead
// without one.
void launchDefault(const std::string& uri, std::weak_ptr<GtkWorkspace::State> state)
{
    GAppLaunchContext* context = nullptr;
    if (gtk_is_initialized()) {
        if (GdkDisplay* display = gdk_display_get_default())
            context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    }
    struct Request {
        std::string uri;
        std::weak_ptr<GtkWorkspace::State> state;
    };
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), context, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            GError* error = nullptr;
            if (g_app_info_launch_default_for_uri_finish(result, &error))
                return;
            platform::Error failure { g_quark_to_string(error->domain), error->code, error->message };
            g_error_free(error);
            // The handler is looked up on completion, not at launch, so one set in between still
            // receives the failure. With none set, the failure is dropped.
            auto state = request->state.lock();
            if (state && state->openFailureHandler) {
                // Runs a copy, so the handler may replace itself through setOpenFailureHandler
                // while it is executing.
                auto handler = state->openFailureHandler;
                invokeGuarded([&] { handler(targetOf(request->uri), failure); });
            }
        },
        new Request { uri, std::move(state) });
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

void openParentFolders(const std::vector<std::string>& paths, const std::weak_ptr<GtkWorkspace::State>& state)
{
    // The set opens each folder once: /a/x, /a/y and /b/z give two launches, /a and /b.
    std::set<std::string> folders;
    for (const auto& path : paths) {
        char* folder = g_path_get_dirname(path.c_str());
        folders.insert(folder);
        g_free(folder);
    }
    for (const auto& folder : folders)
        launchDefault(uriForPath(folder), state);
}

} // namespace

GtkWorkspace::GtkWorkspace()
    : m_state(std::make_shared<State>())
{
}

// A bus request still pending needs no cancelling: its completion finds the weak pointer expired
// and releases the connection itself.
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
    launchDefault(url, m_state);
}

void GtkWorkspace::openPath(const std::string& path)
{
    launchDefault(uriForPath(path), m_state);
}

void GtkWorkspace::setOpenFailureHandler(
    std::function<void(const std::string& target, const platform::Error& error)> handler)
{
    m_state->openFailureHandler = std::move(handler);
}

void GtkWorkspace::revealPaths(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return;
    struct Request {
        std::vector<std::string> paths;
        std::weak_ptr<State> state;
    };
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            if (!bus) {
                openParentFolders(request->paths, request->state);
                return;
            }
            // Passing the builder to g_variant_new below ends it and frees its contents, so it
            // needs no separate clear.
            GVariantBuilder uris;
            g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
            for (const auto& path : request->paths)
                g_variant_builder_add(&uris, "s", uriForPath(path).c_str());
            g_dbus_connection_call(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs,
                nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    // Ownership of the request passed here through release() in the outer
                    // callback, which keeps the paths available for the fallback.
                    std::unique_ptr<Request> request(static_cast<Request*>(data));
                    GError* error = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                    if (reply) {
                        g_variant_unref(reply);
                        return;
                    }
                    // No file manager on the bus, or it did not answer in time.
                    g_clear_error(&error);
                    openParentFolders(request->paths, request->state);
                },
                request.release());
            g_object_unref(bus);
        },
        new Request { paths, m_state });
}

void GtkWorkspace::setWakeHandler(std::function<void()> handler)
{
    m_state->wakeHandler = std::move(handler);
    // One subscription serves every later handler, because the signal callback reads wakeHandler
    // when it fires. The flag covers the time before the bus arrives, when systemBus is still
    // null.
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
            // Cleared before the null check, so after a failed connection the next setWakeHandler
            // call tries again.
            state->subscribing = false;
            if (!bus)
                return;
            // Keeps the reference from g_bus_get_finish; the destructor releases it after
            // unsubscribing.
            state->systemBus = bus;
            state->sleepSubscription = g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                    gpointer data) {
                    auto* state = static_cast<State*>(data);
                    // The signal carries true before sleep and false after resume. Starting from
                    // TRUE means a signal with other parameters is not taken for a wake-up.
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

// The inverse of GTK's animation setting: animations off gives true. Before GTK is initialised
// there are no settings to read, so the answer is false.
bool GtkWorkspace::reduceMotion() const
{
    if (!gtk_is_initialized())
        return false;
    gboolean animations = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &animations, nullptr);
    return !animations;
}

} // namespace zv::gtk
