/*
 * Runs the native report dialogue as a chain of modal windows: a form, a review of the finished
 * report, then sending or saving. Each step works on the result of the one before, and an early
 * exit leaves nothing queued. The report stays in a local variable, apart from the one
 * reportAction() prepares, but both routes share m_lastStatus, which the form shows when it opens.
 */
#include "VelmorDiagnostics.h"

#include "platform/Platform.h"

#include <utility>
#include <variant>

namespace zv {

using nlohmann::json;

namespace {

// The window's accessory view and the frames of its three controls, in points from the view's
// lower left corner.
constexpr double kAccessoryWidth = 500;
constexpr double kAccessoryHeight = 170;
// Stacked from the bottom up: contact 8 to 34, description 44 to 124, checkbox 136 to 160, all
// within the height of 170.
constexpr platform::AccessoryFrame kCheckboxFrame { 0, 136, 500, 24 };
constexpr platform::AccessoryFrame kDescriptionFrame { 0, 44, 500, 80 };
constexpr platform::AccessoryFrame kContactFrame { 0, 8, 500, 26 };
// The review alert's scrolled report and its monospaced font.
constexpr double kReviewWidth = 550;
constexpr double kReviewHeight = 320;
constexpr double kReviewFontSize = 11;

// The values are indexes into `window.accessory`, so their order must match the order in which
// showReport() lists the controls and their frames.
enum Control : std::size_t { kConsent, kDescription, kContact };

// The value a control had when the window closed, or its initial value when the answer did not
// carry it.
template <typename Kind>
const Kind& controlOf(const platform::AlertResult& result, const platform::AlertSpec& spec, Control index)
{
    // The answer may hold fewer controls than the window, or another kind at this index; both
    // cases fall back to the initial value.
    if (index < result.accessory.size()) {
        if (auto* control = std::get_if<Kind>(&result.accessory[index]))
            return *control;
    }
    // Throws if `Kind` is not the type placed at this index. The returned reference points into
    // `result` or `spec`, so both must outlive its use.
    return std::get<Kind>(spec.accessory[index]);
}

} // namespace

void VelmorDiagnostics::showReport()
{
    auto& dialogs = m_platform.dialogs();

    platform::AlertSpec window;
    window.message = "Report a problem";
    window.informativeText = "Send technical details to " + supportAddress()
        + ". Describe what happened without including private project content. You can review everything before "
          "sending.\n\n"
        + m_lastStatus;
    window.accessory = {
        platform::Checkbox { "Automatically send crucial unrecovered error reports", enabled() },
        platform::TextArea {
            "What happened? What did you expect? (optional)", "", kDescriptionFrame.width, kDescriptionFrame.height },
        platform::TextField { "Email for a reply (optional; included only in this report)", "" },
    };
    window.layout = platform::AccessoryLayout { kAccessoryWidth, kAccessoryHeight,
        { kCheckboxFrame, kDescriptionFrame, kContactFrame } };
    window.buttons = { "Review report", "Close" };
    window.style = platform::AlertStyle::Informational;
    auto answer = dialogs.runModalAlert(window);

    // "Close" stores the checkbox too.
    setEnabled(controlOf<platform::Checkbox>(answer, window, kConsent).checked);
    // Any answer but "Review report" ends here, with the typed text discarded.
    if (answer.response != platform::kAlertFirstButton)
        return;

    // The report comes back already sanitized and cut to size, so the review shows the redacted
    // description and not the raw input.
    auto report = manualReport(controlOf<platform::TextArea>(answer, window, kDescription).text,
        controlOf<platform::TextField>(answer, window, kContact).text);
    if (!report)
        return;
    // The same text is shown for review and written by "Save report…", so the saved copy matches
    // what was on screen.
    auto text = reviewText(*report);
    if (!text)
        return;

    platform::AlertSpec review;
    review.message = "Review diagnostic report";
    review.informativeText = "This is the complete report. Send it to ZORVANTI support, or save a copy to share "
                             "yourself. Automatic reports never contain your description or email.";
    review.accessory
        = { platform::ReadOnlyText { *text, true, kReviewWidth, kReviewHeight, kReviewFontSize, /*wraps=*/true } };
    review.buttons = { "Send report", "Cancel", "Save report…" };
    review.style = platform::AlertStyle::Informational;
    auto decision = dialogs.runModalAlert(std::move(review));

    if (decision.response == platform::kAlertFirstButton) {
        platform::AlertSpec notice;
        // No status is passed, so m_lastStatus is left to whatever queueing and flush() set.
        if (queueManualReport(*report)) {
            notice.message = "Report queued";
            notice.informativeText = "Reference: " + (*report)["id"].get<std::string>()
                + "\nDelivery retries automatically if unavailable. Open Report a problem again to see delivery "
                  "status.";
        } else {
            notice.message = "Report could not be queued";
            notice.informativeText = m_lastStatus;
        }
        notice.style = platform::AlertStyle::Informational;
        // "Cancel" matches neither branch, so the report is dropped without a notice.
        dialogs.runModalAlert(std::move(notice));
    } else if (decision.response == platform::kAlertThirdButton) {
        auto location = dialogs.runModalSavePanel(platform::SavePanelSpec { "zorvanti-diagnostic.json", {}, {} });
        // A cancelled panel changes nothing. A failed save opens no alert of its own; the status
        // appears the next time the form is opened.
        if (location && !saveCopy(*text, *location))
            m_lastStatus = "Could not save report.";
    }
}

} // namespace zv
