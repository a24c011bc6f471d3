#include "VelmorDiagnostics.h"

#include "platform/Platform.h"

namespace zv {

void VelmorDiagnostics::askConsent()
{
    // Any readable JSON object is a stored choice, whatever it holds.
    if (read(file("consent.json")))
        return;

    platform::AlertSpec question;
    question.message = "Help improve ZORVANTI?";
    question.informativeText = "Automatically send crucial unrecovered error reports to ZORVANTI support ("
        + supportAddress()
        + ")? Reports include app/build, Mac specifications, error codes and code locations. They exclude media, "
          "projects, raw logs, passwords, private paths and connection tokens. No device identifier is sent. "
          "Pending reports expire after 7 days. You can change this in Report a problem.";
    question.buttons = { "Not now", "Enable automatic reports" };
    question.style = platform::AlertStyle::Informational;
    auto answer = m_platform.dialogs().runModalAlert(std::move(question));
    // "Not now" is stored as well, so the question does not come again.
    setEnabled(answer.response == platform::kAlertSecondButton);
}

} // namespace zv
