/*
 * Serves the report form as a small request and answer protocol: "preview" builds a sanitized
 * report and keeps it in m_preparedReport, and "send" or "save" then acts on that stored report.
 * The request must name the report's id, so nothing is sent or saved that was not previewed first.
 * Failures come back under "error", other answers under "message".
 */
#include "VelmorDiagnostics.h"

#include "platform/Platform.h"

namespace zv {

using nlohmann::json;

namespace {

std::string valueOf(const std::map<std::string, std::string>& body, const std::string& key)
{
    auto found = body.find(key);
    return found == body.end() ? std::string() : found->second;
}

json error(const std::string& text)
{
    return json { { "error", text } };
}

json message(const std::string& text)
{
    return json { { "message", text } };
}

} // namespace

json VelmorDiagnostics::reportAction(const std::map<std::string, std::string>& body)
{
    auto action = body.find("action");
    if (action == body.end())
        return error("Unknown report action.");

    if (action->second == "status")
        return message(m_lastStatus);

    if (action->second == "preview") {
        auto report = manualReport(valueOf(body, "description"), valueOf(body, "contact"));
        if (!report)
            return error("Could not prepare the report. Please retry.");
        m_preparedReport = *report;
        return *report;
    }

    if (action->second != "send" && action->second != "save")
        return error("Unknown report action.");

    // A copy: a "preview" that arrives while the save panel is open must not change the report
    // being saved.
    auto reportId = body.find("report_id");
    // A new preview replaces the stored report, so a request that still carries the earlier id is
    // refused.
    if (!m_preparedReport || reportId == body.end() || (*m_preparedReport)["id"] != reportId->second)
        return error("Review your report before sending or saving.");
    json report = *m_preparedReport;
    std::string id = report["id"].get<std::string>();

    if (action->second == "save") {
        auto text = reviewText(report);
        auto location
            = m_platform.dialogs().runModalSavePanel(platform::SavePanelSpec { "zorvanti-diagnostic.json", {}, {} });
        // Closing the panel is a choice, not a failure, so it is answered with a message.
        if (!location)
            return message("Save cancelled.");
        if (!text || !saveCopy(*text, *location))
            return error("Could not save the report. Please try another folder.");
        return message("Report saved. You can attach it to an email to " + supportAddress() + ".");
    }

    // A repeated "send" of a report already in the history is answered at once, without queueing
    // it twice.
    if (m_history.contains("id:" + id))
        return json { { "message", "Report accepted by support. Thank you!" }, { "id", id } };
    if (!queueManualReport(report, "Report saved. Sending to support…"))
        return error(m_lastStatus);
    // Read after queueManualReport(), whose flush() may have changed the status passed in above.
    return json { { "message", m_lastStatus }, { "id", id } };
}

} // namespace zv
