/*
 * Passes signals for a started child to the FakeProcesses that owns it, as long as it is marked
 * running.
 */
#include "FakeChildProcess.h"

#include "FakeProcesses.h"

#include <csignal>

namespace zv::fake {

FakeChildProcess::FakeChildProcess(FakeProcesses& owner, pid_t pid)
    : m_owner(owner)
    , m_pid(pid)
{
}

void FakeChildProcess::terminate()
{
    signal(SIGTERM);
}

void FakeChildProcess::signal(int signalNumber)
{
    if (m_running)
        m_owner.sendSignal(*this, signalNumber);
}

} // namespace zv::fake
