#pragma once

#include "platform/Application.h"

#include <optional>
#include <string>
#include <vector>

namespace zv::fake {

class FakeMainLoop;

// The application object with the same terminate state machine as the real backend, recording
// everything else.
class FakeApplication final : public platform::Application {
public:
    explicit FakeApplication(FakeMainLoop& loop);

    // platform::Application
    // start(delegate), then runs the loop (posted work and pumps, no virtual time) until terminated.
    int run(platform::ApplicationDelegate& delegate) override;
    void terminate() override;
    void replyToApplicationShouldTerminate(bool shouldTerminate) override;
    bool isTerminating() const override { return m_terminated; }
    void activate() override;
    void setDarkAppearance() override;
    void setMainMenu(platform::MainMenu menu) override;
    // Counts the calls; the test reads the items' states from mainMenu() itself.
    void validateMenuItems() override { ++m_menuValidations; }
    void hide() override;
    void showAboutPanel(const platform::AboutInfo& info) override;
    std::vector<platform::RunningCopy> runningCopies(const std::string& bundleIdentifier) override;
    bool activateCopy(const platform::RunningCopy& copy) override;
    void writeSystemLog(const std::string& line) override { m_systemLog.push_back(line); }

    // Test control.
    // Keeps the delegate and calls applicationDidFinishLaunching().
    void start(platform::ApplicationDelegate& delegate);
    bool terminated() const { return m_terminated; }
    // Every terminate() call, answered or not.
    int terminateRequests() const { return m_terminateRequests; }
    bool pendingTermination() const { return m_pending; }
    // What runningCopies() answers; empty by default.
    std::vector<platform::RunningCopy>& runningCopiesResult() { return m_runningCopies; }
    std::vector<platform::RunningCopy> activatedCopies() const { return m_activatedCopies; }
    // What activateCopy() answers; true by default.
    void setActivateCopySucceeds(bool succeeds) { m_activateCopySucceeds = succeeds; }
    platform::MainMenu mainMenu() const { return m_mainMenu; }
    std::optional<platform::AboutInfo> aboutShown() const { return m_about; }
    bool dark() const { return m_dark; }
    bool hidden() const { return m_hidden; }
    bool activated() const { return m_activated; }
    // How many times activate() was called.
    int activations() const { return m_activations; }
    int menuValidations() const { return m_menuValidations; }
    const std::vector<std::string>& systemLog() const { return m_systemLog; }

private:
    void applyReply(bool shouldTerminate);
    void finishTermination();
    void notifyTerminationRefused();

    FakeMainLoop& m_loop;
    platform::ApplicationDelegate* m_delegate = nullptr;
    bool m_terminated = false;
    bool m_pending = false;
    int m_terminateRequests = 0;
    int m_delegateDepth = 0;
    std::optional<bool> m_earlyReply;
    std::vector<platform::RunningCopy> m_runningCopies;
    std::vector<platform::RunningCopy> m_activatedCopies;
    bool m_activateCopySucceeds = true;
    platform::MainMenu m_mainMenu;
    std::optional<platform::AboutInfo> m_about;
    bool m_dark = false;
    bool m_hidden = false;
    bool m_activated = false;
    int m_activations = 0;
    int m_menuValidations = 0;
    std::vector<std::string> m_systemLog;
};

} // namespace zv::fake
