#include "GtkProcesses.h"

#include "GtkMainLoop.h"
#include "platform/posix/Spawn.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>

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
    int pending = 3;

    void finishOne()
    {
        if (--pending > 0)
            return;
        invokeGuarded([this] { completion(std::move(output)); });
        delete this;
    }
};

struct PipeRead {
    Collection* collection;
    std::string* target;
};

void spliceDone(GObject* source, GAsyncResult* result, gpointer userData)
{
    auto* read = static_cast<PipeRead*>(userData);
    auto* memory = G_MEMORY_OUTPUT_STREAM(source);
    g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, nullptr);
    auto size = g_memory_output_stream_get_data_size(memory);
    if (size > 0)
        read->target->assign(static_cast<const char*>(g_memory_output_stream_get_data(memory)), size);
    g_object_unref(memory);
    read->collection->finishOne();
    delete read;
}

void readPipe(int fd, Collection* collection, std::string* target)
{
    GInputStream* input = g_unix_input_stream_new(fd, TRUE);
    GOutputStream* memory = g_memory_output_stream_new_resizable();
    g_output_stream_splice_async(memory, input,
        static_cast<GOutputStreamSpliceFlags>(
            G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
        G_PRIORITY_DEFAULT, nullptr, spliceDone, new PipeRead { collection, target });
    g_object_unref(input);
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

void GtkProcesses::runCollectingOutput(
    const platform::ProcessSpec& spec, std::function<void(platform::Result<platform::CollectedOutput>)> completion)
{
    auto spawned = posix::spawnWithPipes(spec);
    if (!spawned) {
        m_loop.post(
            [completion = std::move(completion), error = spawned.error()] { completion(std::unexpected(error)); });
        return;
    }
    auto* collection = new Collection { std::move(completion), {}, 3 };
    readPipe(spawned->stdoutFd, collection, &collection->output.standardOutput);
    readPipe(spawned->stderrFd, collection, &collection->output.standardError);
    g_child_watch_add(
        spawned->pid,
        [](GPid, gint waitStatus, gpointer userData) {
            auto* collection = static_cast<Collection*>(userData);
            collection->output.status = posix::decodeWaitStatus(waitStatus);
            collection->finishOne();
        },
        collection);
}

void GtkProcesses::signalProcessGroup(int processGroup, int signalNumber)
{
    // Group 0 would be our own group and a negative one is no group at all.
    if (processGroup <= 0)
        return;
    ::killpg(processGroup, signalNumber);
}

} // namespace zv::gtk
