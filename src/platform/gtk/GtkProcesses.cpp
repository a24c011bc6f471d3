#include "GtkProcesses.h"

#include "GtkMainLoop.h"
#include "platform/posix/Spawn.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>

namespace zv::gtk {

namespace {

class GtkChildProcess final : public platform::ChildProcess {
public:
    explicit GtkChildProcess(pid_t pid)
        : m_pid(pid)
    {
    }

    int pid() const override { return m_pid; }
    bool isRunning() const override { return !m_exitStatus; }
    void terminate() override { signal(SIGTERM); }
    void signal(int signalNumber) override
    {
        if (isRunning())
            ::kill(m_pid, signalNumber);
    }
    std::optional<platform::ExitStatus> exitStatus() const override { return m_exitStatus; }

    void markEnded(platform::ExitStatus status) { m_exitStatus = status; }

private:
    pid_t m_pid;
    std::optional<platform::ExitStatus> m_exitStatus;
};

struct WatchData {
    std::shared_ptr<GtkChildProcess> child;
    std::function<void(platform::ChildProcess&)> onTermination;
};

void childEnded(GPid, gint waitStatus, gpointer userData)
{
    auto* data = static_cast<WatchData*>(userData);
    data->child->markEnded(posix::decodeWaitStatus(waitStatus));
    invokeGuarded([data] {
        if (data->onTermination)
            data->onTermination(*data->child);
    });
}

// Reads both pipes and waits for the child; completes once all three have ended.
struct Collection {
    std::function<void(platform::Result<platform::CollectedOutput>)> completion;
    platform::CollectedOutput output;
    std::size_t limit = 0;
    pid_t pid = -1;
    bool leadsGroup = false;
    bool reaped = false;
    int pending = 3;

    void finishOne()
    {
        if (--pending > 0)
            return;
        invokeGuarded([this] { completion(std::move(output)); });
        delete this;
    }

    // The output is unusable past the limit: the child, and whatever it started in its group,
    // ends, so that no pipe stays open behind it.
    void exceedLimit()
    {
        output.overLimit = true;
        // Until the watch has reaped it, the pid (and the group it leads) is still this child's.
        if (reaped)
            return;
        if (leadsGroup)
            ::killpg(pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
};

constexpr gsize kReadChunk = 65536;

struct PipeRead {
    Collection* collection;
    std::string* target;
    GInputStream* input;

    void next();
    void finish()
    {
        g_object_unref(input);
        collection->finishOne();
        delete this;
    }
};

void chunkRead(GObject* source, GAsyncResult* result, gpointer userData)
{
    auto* read = static_cast<PipeRead*>(userData);
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
    gsize size = bytes ? g_bytes_get_size(bytes) : 0;
    if (size == 0) {
        if (bytes)
            g_bytes_unref(bytes);
        read->finish();
        return;
    }
    auto room = read->collection->limit - std::min(read->collection->limit, read->target->size());
    read->target->append(static_cast<const char*>(g_bytes_get_data(bytes, nullptr)), std::min<gsize>(size, room));
    g_bytes_unref(bytes);
    if (size > room) {
        read->collection->exceedLimit();
        read->finish();
        return;
    }
    read->next();
}

void PipeRead::next()
{
    g_input_stream_read_bytes_async(input, kReadChunk, G_PRIORITY_DEFAULT, nullptr, chunkRead, this);
}

// Reads the pipe chunk by chunk up to the collection's limit; the stream closes the pipe when
// it goes.
void readPipe(int fd, Collection* collection, std::string* target)
{
    auto* read = new PipeRead { collection, target, g_unix_input_stream_new(fd, TRUE) };
    read->next();
}

} // namespace

GtkProcesses::GtkProcesses(GtkMainLoop& loop)
    : m_loop(loop)
{
}

platform::Result<std::shared_ptr<platform::ChildProcess>> GtkProcesses::launch(
    const platform::ProcessSpec& spec, std::function<void(platform::ChildProcess&)> onTermination)
{
    auto pid = posix::spawn(spec);
    if (!pid)
        return std::unexpected(pid.error());
    auto child = std::make_shared<GtkChildProcess>(*pid);
    // The watch holds the child until its callback ran, so the callback fires even if the
    // caller dropped its handle.
    g_child_watch_add_full(G_PRIORITY_DEFAULT, *pid, childEnded, new WatchData { child, std::move(onTermination) },
        [](gpointer p) { delete static_cast<WatchData*>(p); });
    return child;
}

int GtkProcesses::runCollectingOutput(const platform::ProcessSpec& spec, std::size_t limit,
    std::function<void(platform::Result<platform::CollectedOutput>)> completion)
{
    auto spawned = posix::spawnWithPipes(spec);
    if (!spawned) {
        m_loop.post(
            [completion = std::move(completion), error = spawned.error()] { completion(std::unexpected(error)); });
        return -1;
    }
    auto* collection = new Collection { std::move(completion), {}, limit, spawned->pid, spec.newProcessGroup };
    readPipe(spawned->stdoutFd, collection, &collection->output.standardOutput);
    readPipe(spawned->stderrFd, collection, &collection->output.standardError);
    g_child_watch_add(
        spawned->pid,
        [](GPid, gint waitStatus, gpointer userData) {
            auto* collection = static_cast<Collection*>(userData);
            collection->output.status = posix::decodeWaitStatus(waitStatus);
            collection->reaped = true;
            collection->finishOne();
        },
        collection);
    return spec.newProcessGroup ? spawned->pid : -1;
}

void GtkProcesses::signalProcessGroup(int processGroup, int signalNumber)
{
    // Group 0 would be our own group and a negative one is no group at all.
    if (processGroup <= 0)
        return;
    ::killpg(processGroup, signalNumber);
}

} // namespace zv::gtk
