#include "app/VelmorApp.h"

#include "diagnostics/VelmorDiagnostics.h"

#include <csignal>

namespace zv {

platform::TerminateReply VelmorApp::applicationShouldTerminate()
{
    // The stop under way answers for every further request.
    if (m_quitting)
        return platform::TerminateReply::Later;

    if (!m_engine || !m_engine->isRunning()) {
        auto scripts = launchPendingScripts();
        if (!scripts) {
            failToClose(scripts.error());
            return platform::TerminateReply::Cancel;
        }
        return platform::TerminateReply::Now;
    }

    if (m_updateRestartApproved) {
        stopEngine();
        return platform::TerminateReply::Later;
    }

    // A question is already open.
    if (m_confirmingQuit)
        return platform::TerminateReply::Cancel;
    m_confirmingQuit = true;

    if (m_webView && m_editorShown) {
        askPageToQuit();
        return platform::TerminateReply::Later;
    }
    // A status screen is shown: nothing to save in a page the user cannot see.
    stopEngine();
    return platform::TerminateReply::Later;
}

void VelmorApp::askPageToQuit()
{
    // The page gets kQuitQuestionLimit seconds to save and answer; a page that hangs is treated
    // like one whose call failed, so the user decides instead of the quit waiting forever.
    auto answered = std::make_shared<bool>(false);
    std::weak_ptr<VelmorApp> weak = weak_from_this();
    m_webView->callAsyncJavaScript(kQuitQuestion, [weak, answered](platform::Result<nlohmann::json> answer) {
        if (*answered)
            return;
        *answered = true;
        if (auto self = weak.lock())
            self->quitAnswer(answer);
    });
    m_platform.loop().after(kQuitQuestionLimit, [weak, answered] {
        if (*answered)
            return;
        *answered = true;
        if (auto self = weak.lock())
            self->quitAnswer(platform::fail(
                platform::Error::kWebDomain, platform::Error::kTimedOut, "The editor did not answer in time."));
    });
}

void VelmorApp::quitAnswer(const platform::Result<nlohmann::json>& answer)
{
    if (!answer) {
        confirmStop("Some edits may not be saved", "Return to the editor to review any save error, or quit anyway.");
        return;
    }
    if (answer->is_object()) {
        auto processing = answer->find("processing");
        if (processing != answer->end() && processing->is_boolean() && processing->get<bool>()) {
            confirmStop("Processing is still running",
                "Quitting stops the current work. Saved edits and completed clips are kept.");
            return;
        }
    }
    stopEngine();
}

void VelmorApp::confirmStop(const std::string& message, const std::string& informative)
{
    platform::AlertSpec alert;
    alert.message = message;
    alert.informativeText = informative;
    alert.buttons = { "Keep Open", "Quit" };
    std::weak_ptr<VelmorApp> weak = weak_from_this();
    auto* application = &m_platform.application();
    m_platform.dialogs().beginAlertSheet(*m_window, alert, [weak, application](platform::AlertResult result) {
        auto self = weak.lock();
        if (self && result.response == platform::kAlertSecondButton) {
            self->stopEngine();
            return;
        }
        if (self) {
            self->m_restoreBuild.reset();
            self->m_uninstallChoice.reset();
            self->m_confirmingQuit = false;
        }
        // The pending termination ends, whether or not the application object is still there.
        application->replyToApplicationShouldTerminate(false);
    });
}

void VelmorApp::stopEngine()
{
    auto scripts = launchPendingScripts();
    if (!scripts) {
        failToClose(scripts.error());
        m_confirmingQuit = false;
        // Inside the terminate request itself this "no" comes before "later"; the application
        // keeps it and ends the pending termination as soon as the request returns.
        m_platform.application().replyToApplicationShouldTerminate(false);
        return;
    }

    m_quitting = true;
    stopReadinessChecks();

    if (!m_engine || !m_engine->isRunning()) {
        terminateOnce();
        return;
    }

    if (m_updateRestartApproved)
        showStatus("Installing update…", "Stopping the local engine and restarting ZORVANTI™.", false);
    else
        showStatus("See you soon.", "Your saved work will be here when you return.", false);
    int pid = m_engine->pid();
    if (m_updateRestartApproved)
        m_platform.processes().signalProcessGroup(pid, SIGTERM);
    m_engine->terminate();

    // The fallback holds the engine and this object strongly, so that it always runs while the
    // application does; applicationWillTerminate() cancels it, and with it those references.
    auto self = shared_from_this();
    auto engine = m_engine;
    m_stopFallback
        = m_platform.loop().after(m_updateRestartApproved ? kRestartStopFallback : kStopFallback, [self, engine, pid] {
              if (engine->isRunning()) {
                  self->m_platform.processes().signalProcessGroup(pid, SIGKILL);
                  engine->signal(SIGKILL);
              }
              self->terminateOnce();
          });
}

platform::Result<void> VelmorApp::launchPendingScripts()
{
    // The uninstall is not tried when the restore could not be started.
    bool restoring = m_restoreBuild.has_value();
    if (auto restore = launchRestore(); !restore)
        return restore;
    if (restoring)
        m_restoreLaunched = true;
    return launchUninstall();
}

void VelmorApp::terminateOnce()
{
    if (m_terminationReplied)
        return;
    m_terminationReplied = true;
    m_platform.application().replyToApplicationShouldTerminate(true);
}

void VelmorApp::failToClose(const platform::Error& error)
{
    diagnostics().record(m_uninstallChoice ? "uninstall_failed" : "update_failed", error.code, false);
    m_restoreBuild.reset();
    m_uninstallChoice.reset();
    // The application stays open, so an approved restart no longer takes place: the next quit
    // asks the editor and the user again.
    m_updateRestartApproved = false;
    platform::AlertSpec alert;
    alert.message = "Could not prepare to close";
    alert.informativeText = error.localizedDescription;
    if (m_window)
        m_platform.dialogs().beginAlertSheet(*m_window, alert, [](platform::AlertResult) {});
}

} // namespace zv
