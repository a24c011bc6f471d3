/*
 * Gets the application ready to restart: the editor page saves first, the user may be asked about
 * running work, and the caller learns the decision through a completion. prepareUpdateRestart
 * shows a progress sheet and runs a time-out beside the page request. finishUpdateRestart then
 * approves, asks or explains, and m_updateRestartApproved carries an approval beyond the
 * completion.
 */
#include "app/VelmorApp.h"

#include <memory>

namespace zv {

namespace {

// In seconds. The notice in finishUpdateRestart spells out the same 15, so both change together.
constexpr double kRestartPreparationLimit = 15;

// Throwing when the hook is missing makes the call answer with an error, which ends the handshake
// at once instead of using up the time-out.
constexpr const char* kRestartStatement = "if (!window.pennakorPrepareToQuit) throw new Error('Editor not ready'); "
                                          "return await window.pennakorPrepareToQuit()";

// The page's answer when it is an object with a boolean "processing".
std::optional<bool> processingIn(const std::optional<nlohmann::json>& answer)
{
    // {"processing": false} gives false and {"processing": true} gives true. A failed call or
    // {"processing": "no"} gives nullopt, which must not be taken for an idle editor.
    if (!answer || !answer->is_object())
        return std::nullopt;
    auto processing = answer->find("processing");
    if (processing == answer->end() || !processing->is_boolean())
        return std::nullopt;
    return processing->get<bool>();
}

} // namespace

void VelmorApp::prepareUpdateRestart(std::function<void(bool)> completion)
{
    // The sheets need the main window; without one there is nobody to ask.
    if (!m_window) {
        completion(false);
        return;
    }
    m_updateProgress = m_platform.dialogs().beginTitledProgressSheet(
        *m_window, "Preparing to Restart ZORVANTI™", "Saving your edits. The app will restart shortly…");
    m_platform.application().activate();

    // The time-out and the page's answer share one outcome: whichever comes first ends the
    // handshake, the other finds it finished.
    auto finished = std::make_shared<bool>(false);
    auto self = shared_from_this();
    auto finish = [self, finished, completion = std::move(completion)](const std::optional<nlohmann::json>& answer) {
        if (*finished)
            return;
        *finished = true;
        self->finishUpdateRestart(answer, completion);
    };

    // The timer is not cancelled, so its copy of finish holds this object and the completion until
    // it fires, even when the page answered earlier.
    m_platform.loop().after(kRestartPreparationLimit, [finish] { finish(std::nullopt); });

    auto url = m_webView ? m_webView->url() : std::nullopt;
    if (!url || !isLocal(*url)) {
        finish(std::nullopt);
        return;
    }
    m_webView->callAsyncJavaScript(kRestartStatement, [finish](platform::Result<nlohmann::json> answer) {
        if (answer)
            finish(*answer);
        else
            finish(std::nullopt);
    });
}

void VelmorApp::finishUpdateRestart(const std::optional<nlohmann::json>& answer, std::function<void(bool)> completion)
{
    m_updateProgress.reset();

    auto processing = processingIn(answer);
    auto self = shared_from_this();
    if (processing && !*processing) {
        // Set before the completion runs, because a completion that leads to decideRestore may
        // clear the flag again for a build it rejects; the other order would undo that.
        m_updateRestartApproved = true;
        completion(true);
        return;
    }
    if (processing) {
        platform::AlertSpec question;
        question.message = "Stop processing and install the update?";
        question.informativeText
            = "Restarting stops unfinished processing. Saved edits, completed results and installed models are kept.";
        question.buttons = { "Stop Processing and Restart", "Keep Working" };
        m_platform.dialogs().beginAlertSheet(
            *m_window, std::move(question), [self, completion](platform::AlertResult result) {
                bool approved = result.response == platform::kAlertFirstButton;
                self->m_updateRestartApproved = approved;
                completion(approved);
            });
        return;
    }
    platform::AlertSpec notice;
    notice.message = "Restart could not be prepared";
    notice.informativeText = "Saving or checking the editor did not finish within 15 seconds. The app has stayed open "
                             "to protect your edits. Review any save error, then select Update to retry.";
    notice.buttons = { "Keep Open" };
    m_platform.dialogs().beginAlertSheet(
        *m_window, std::move(notice), [completion](platform::AlertResult) { completion(false); });
}

} // namespace zv
