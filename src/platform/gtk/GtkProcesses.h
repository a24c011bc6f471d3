#pragma once

#include "platform/Processes.h"

namespace zv::gtk {

class GtkMainLoop;

// Children started with posix_spawn and watched with g_child_watch_add: the watch reaps the
// child and its callback runs on the main context, so a child counts as running until then and
// is never signalled afterwards (its pid may already belong to another process).
class GtkProcesses final : public platform::Processes {
public:
    explicit GtkProcesses(GtkMainLoop& loop);

    // Processes overrides.
    platform::Result<std::shared_ptr<platform::ChildProcess>> launch(
        const platform::ProcessSpec& spec, std::function<void(platform::ChildProcess&)> onTermination) override;
    int runCollectingOutput(const platform::ProcessSpec& spec, std::size_t limit,
        std::function<void(platform::Result<platform::CollectedOutput>)> completion) override;
    void signalProcessGroup(int processGroup, int signalNumber) override;

private:
    GtkMainLoop& m_loop;
};

} // namespace zv::gtk
