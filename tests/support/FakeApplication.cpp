/*
 * Plays the application's quit sequence for tests. terminate() puts the question to the delegate,
 * and a Later reply leaves m_pending set until replyToApplicationShouldTerminate() brings the
 * answer. Agreed quits end in finishTermination(), which sets m_terminated, the flag that run()
 * waits for. start() or run() has to come first for a delegate to be asked; with none, a quit
 * finishes at once.
 */
#include "FakeApplication.h"

#include "FakeMainLoop.h"

#include <limits>

namespace zv::fake {

FakeApplication::FakeApplication(FakeMainLoop& loop)
    : m_loop(loop)
{
}

void FakeApplication::start(platform::ApplicationDelegate& delegate)
{
    m_delegate = &delegate;
    m_delegate->applicationDidFinishLaunching();
}

int FakeApplication::run(platform::ApplicationDelegate& delegate)
{
    start(delegate);
    m_loop.runUntil([this] { return m_terminated; }, 60);
    return 0;
}

void FakeApplication::terminate()
{
    ++m_terminateRequests;
    if (m_terminated)
        return;
    if (!m_delegate) {
        finishTermination();
        return;
    }

    // A counter rather than a flag, because the delegate may call terminate() again while it is
    // being asked. An early answer is applied once the outermost question has returned.
    ++m_delegateDepth;
    const auto reply = m_delegate->applicationShouldTerminate();
    --m_delegateDepth;

    switch (reply) {
    case platform::TerminateReply::Now:
        m_earlyReply.reset();
        m_pending = false;
        finishTermination();
        return;
    case platform::TerminateReply::Cancel:
        // A request already waiting keeps waiting, and an answer given meanwhile is its answer.
        if (!m_pending)
            notifyTerminationRefused();
        break;
    case platform::TerminateReply::Later:
        m_pending = true;
        break;
    }
    // Say the delegate answers true while being asked and then returns Later: m_earlyReply holds
    // true, m_pending is set above, and the quit finishes here. After Cancel with nothing pending,
    // applyReply() drops the answer.
    if (m_earlyReply && m_delegateDepth == 0) {
        const bool answer = *m_earlyReply;
        m_earlyReply.reset();
        applyReply(answer);
    }
}

void FakeApplication::replyToApplicationShouldTerminate(bool shouldTerminate)
{
    // An answer from inside the delegate, before it returned Later, waits for that return.
    if (m_delegateDepth > 0) {
        m_earlyReply = shouldTerminate;
        return;
    }
    applyReply(shouldTerminate);
}

void FakeApplication::applyReply(bool shouldTerminate)
{
    if (!m_pending || m_terminated)
        return;
    // Cleared before anyone is called, so a second answer to the same request does nothing.
    m_pending = false;
    if (shouldTerminate)
        finishTermination();
    else
        notifyTerminationRefused();
}

void FakeApplication::notifyTerminationRefused()
{
    // A copy: the observer may replace itself.
    if (auto refused = onTerminationRefused)
        refused();
}

void FakeApplication::finishTermination()
{
    if (m_terminated)
        return;
    // Set before the delegate hears of it, so a terminate() from applicationWillTerminate()
    // returns early and the call is not repeated.
    m_terminated = true;
    if (m_delegate)
        m_delegate->applicationWillTerminate();
}

void FakeApplication::activate()
{
    m_activated = true;
    ++m_activations;
}

void FakeApplication::setDarkAppearance()
{
    m_dark = true;
}

void FakeApplication::setMainMenu(platform::MainMenu menu)
{
    m_mainMenu = std::move(menu);
}

void FakeApplication::hide()
{
    m_hidden = true;
}

void FakeApplication::showAboutPanel(const platform::AboutInfo& info)
{
    m_about = info;
}

std::vector<platform::RunningCopy> FakeApplication::runningCopies(const std::string&)
{
    return m_runningCopies;
}

bool FakeApplication::activateCopy(const platform::RunningCopy& copy)
{
    m_activatedCopies.push_back(copy);
    return m_activateCopySucceeds;
}

} // namespace zv::fake
