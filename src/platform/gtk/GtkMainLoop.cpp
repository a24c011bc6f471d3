#include "GtkMainLoop.h"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

namespace zv::gtk {

namespace {
struct WatchState;
}

struct GtkMainLoop::Shared {
    int modalDepth = 0;
    // How to end each nested modal loop running now, outermost first.
    std::vector<const std::function<void()>*> modalCancels;
    GThreadPool* pool = nullptr;
    // Sources attached and not yet destroyed; post() may add from any thread.
    std::mutex mutex;
    std::set<GSource*> pending;
    // File watches not yet ended (main thread only). A watch lives here until it ends, so that
    // dropping its handle does not end it.
    std::set<std::shared_ptr<WatchState>> watches;
};

void invokeGuarded(const std::function<void()>& task) noexcept
{
    try {
        if (task)
            task();
    } catch (const std::exception& exception) {
        g_critical("Unhandled exception in a main-loop callback: %s", exception.what());
    } catch (...) {
        g_critical("Unhandled exception in a main-loop callback");
    }
}

namespace {

guint toMilliseconds(double seconds)
{
    if (!(seconds > 0))
        return 0;
    double ms = std::ceil(seconds * 1000.0);
    return ms > G_MAXUINT ? G_MAXUINT : static_cast<guint>(ms);
}

struct TimerData {
    std::function<void()> task;
    bool repeats = false;
    platform::TimerMode mode = platform::TimerMode::Common;
    std::shared_ptr<GtkMainLoop::Shared> shared;
    GSource* source = nullptr;
};

// Attaches a source whose callback data is a TimerData, keeping it in the pending set until the
// source is destroyed (fired once, invalidated, or cancelled). Entering the set and attaching
// happen under one lock, so that cancelPending() only ever meets attached sources, also when
// post() runs on another thread.
void attachTracked(GSource* source, GSourceFunc callback, TimerData* data)
{
    data->source = source;
    g_source_set_callback(source, callback, data, [](gpointer p) {
        auto* data = static_cast<TimerData*>(p);
        {
            std::lock_guard lock(data->shared->mutex);
            data->shared->pending.erase(data->source);
        }
        delete data;
    });
    auto shared = data->shared;
    std::lock_guard lock(shared->mutex);
    shared->pending.insert(source);
    g_source_attach(source, nullptr);
}

// A GLib timeout source. The handle keeps a reference on the source, so invalidating it is
// always safe: destroying a source that already fired or was destroyed does nothing.
class GtkTimer final : public platform::Timer {
public:
    explicit GtkTimer(GSource* source)
        : m_source(source)
    {
    }
    ~GtkTimer() override { g_source_unref(m_source); }

    void invalidate() override { g_source_destroy(m_source); }
    bool isValid() const override { return !g_source_is_destroyed(m_source); }

private:
    GSource* m_source;
};

gboolean fireTimer(gpointer userData)
{
    auto* data = static_cast<TimerData*>(userData);
    if (data->repeats && data->mode == platform::TimerMode::Default && data->shared->modalDepth > 0)
        return G_SOURCE_CONTINUE;
    // A copy: the task may invalidate its own timer, which frees `data`.
    auto task = data->task;
    bool repeats = data->repeats;
    invokeGuarded(task);
    return repeats ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

std::shared_ptr<platform::Timer> addTimer(double seconds, std::function<void()> task, bool repeats,
    platform::TimerMode mode, std::shared_ptr<GtkMainLoop::Shared> shared)
{
    GSource* source = g_timeout_source_new(toMilliseconds(seconds));
    attachTracked(source, fireTimer, new TimerData { std::move(task), repeats, mode, std::move(shared) });
    return std::make_shared<GtkTimer>(source);
}

// A monitor on the watched file's folder (inotify where the kernel has it), which tells of the
// events that name the file, under its own or its new name.
struct WatchState {
    std::string name;
    std::function<void()> task;
    GFileMonitor* monitor = nullptr;
    gulong handler = 0;
    bool valid = true;

    ~WatchState() { end(); }

    void end()
    {
        valid = false;
        task = nullptr;
        if (!monitor)
            return;
        g_signal_handler_disconnect(monitor, handler);
        g_file_monitor_cancel(monitor);
        g_object_unref(monitor);
        monitor = nullptr;
    }
};

bool namesFile(GFile* file, const std::string& name)
{
    if (!file)
        return false;
    char* basename = g_file_get_basename(file);
    bool same = basename && name == basename;
    g_free(basename);
    return same;
}

void folderChanged(GFileMonitor*, GFile* file, GFile* otherFile, GFileMonitorEvent event, gpointer userData)
{
    auto* state = static_cast<WatchState*>(userData);
    switch (event) {
    case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
    case G_FILE_MONITOR_EVENT_PRE_UNMOUNT:
    case G_FILE_MONITOR_EVENT_UNMOUNTED:
        return;
    default:
        break;
    }
    if (!namesFile(file, state->name) && !namesFile(otherFile, state->name))
        return;
    // A copy: the task may end its own watch, which frees `state` once nothing else holds it.
    auto task = state->task;
    invokeGuarded(task);
}

void endWatch(const std::shared_ptr<WatchState>& state, const std::weak_ptr<GtkMainLoop::Shared>& shared)
{
    // Keeps the state alive until the end, whoever else lets go of it meanwhile.
    auto keep = state;
    keep->end();
    if (auto loop = shared.lock())
        loop->watches.erase(keep);
}

class GtkFileWatch final : public platform::FileWatch {
public:
    GtkFileWatch(std::shared_ptr<WatchState> state, std::weak_ptr<GtkMainLoop::Shared> shared)
        : m_state(std::move(state))
        , m_shared(std::move(shared))
    {
    }

    void invalidate() override { endWatch(m_state, m_shared); }
    bool isValid() const override { return m_state->valid; }

private:
    std::shared_ptr<WatchState> m_state;
    std::weak_ptr<GtkMainLoop::Shared> m_shared;
};

void runBackgroundTask(gpointer data, gpointer)
{
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    invokeGuarded(*work);
}

} // namespace

GtkMainLoop::GtkMainLoop()
    : m_shared(std::make_shared<Shared>())
{
}

GtkMainLoop::~GtkMainLoop()
{
    if (m_shared->pool)
        g_thread_pool_free(m_shared->pool, FALSE, TRUE);
}

void GtkMainLoop::post(Task task)
{
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    attachTracked(
        source,
        [](gpointer p) -> gboolean {
            invokeGuarded(static_cast<TimerData*>(p)->task);
            return G_SOURCE_REMOVE;
        },
        new TimerData { std::move(task), false, platform::TimerMode::Common, m_shared });
    g_source_unref(source);
}

void GtkMainLoop::cancelPending()
{
    std::vector<GSource*> sources;
    {
        std::lock_guard lock(m_shared->mutex);
        for (GSource* source : m_shared->pending)
            sources.push_back(g_source_ref(source));
    }
    // Destroying a source frees its task, and the task's captures may schedule or cancel others.
    for (GSource* source : sources) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    auto watches = m_shared->watches;
    for (const auto& watch : watches)
        endWatch(watch, m_shared);
}

std::shared_ptr<platform::FileWatch> GtkMainLoop::watchFile(const std::string& path, Task onChange)
{
    auto state = std::make_shared<WatchState>();
    GFile* file = g_file_new_for_path(path.c_str());
    char* name = g_file_get_basename(file);
    state->name = name ? name : "";
    g_free(name);
    state->task = std::move(onChange);
    if (GFile* folder = g_file_get_parent(file)) {
        GError* error = nullptr;
        // Watching moves tells of a rename into place as one event naming both files.
        state->monitor = g_file_monitor_directory(folder, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
        if (state->monitor)
            state->handler = g_signal_connect(state->monitor, "changed", G_CALLBACK(folderChanged), state.get());
        else
            g_warning("Cannot watch the folder of %s: %s", path.c_str(), error->message);
        g_clear_error(&error);
        g_object_unref(folder);
    }
    g_object_unref(file);
    m_shared->watches.insert(state);
    return std::make_shared<GtkFileWatch>(std::move(state), m_shared);
}

std::shared_ptr<platform::Timer> GtkMainLoop::after(double seconds, Task task)
{
    return addTimer(seconds, std::move(task), false, platform::TimerMode::Common, m_shared);
}

std::shared_ptr<platform::Timer> GtkMainLoop::every(double seconds, Task task, platform::TimerMode mode)
{
    return addTimer(seconds, std::move(task), true, mode, m_shared);
}

double GtkMainLoop::now() const
{
    return static_cast<double>(g_get_real_time()) / G_USEC_PER_SEC;
}

void GtkMainLoop::runFor(double seconds)
{
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GSource* source = g_timeout_source_new(toMilliseconds(seconds));
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(p));
            return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(source, nullptr);
    g_main_loop_run(loop);
    g_source_destroy(source);
    g_source_unref(source);
    g_main_loop_unref(loop);
}

void GtkMainLoop::runInBackground(Task work)
{
    if (!m_shared->pool)
        m_shared->pool = g_thread_pool_new(runBackgroundTask, nullptr, 4, FALSE, nullptr);
    g_thread_pool_push(m_shared->pool, new Task(std::move(work)), nullptr);
}

int GtkMainLoop::modalDepth() const
{
    return m_shared->modalDepth;
}

void GtkMainLoop::runModalUntil(const std::function<bool()>& finished, const std::function<void()>& cancel)
{
    ++m_shared->modalDepth;
    m_shared->modalCancels.push_back(&cancel);
    while (!finished())
        g_main_context_iteration(nullptr, TRUE);
    std::erase(m_shared->modalCancels, &cancel);
    --m_shared->modalDepth;
}

void GtkMainLoop::endModalLoops()
{
    // Innermost first. A cancel only answers its dialog; each loop returns once the work on the
    // stack above it has returned.
    auto cancels = m_shared->modalCancels;
    for (auto cancel = cancels.rbegin(); cancel != cancels.rend(); ++cancel) {
        if (std::find(m_shared->modalCancels.begin(), m_shared->modalCancels.end(), *cancel)
                != m_shared->modalCancels.end()
            && **cancel)
            invokeGuarded(**cancel);
    }
}

} // namespace zv::gtk
