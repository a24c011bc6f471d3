/*
 * Stands in for the platform's dialogs: a request is recorded first, then answered from the script
 * queue for its kind. Sheets post their completion to the loop and return at once, while the modal
 * calls run a nested loop and return the answer directly. Alert sheets and modal alerts draw on
 * one queue, m_alertScript, and the two kinds of save panel share m_saveScript, so answers have to
 * be queued in the order in which the dialogs take them. An alert sheet without an answer waits in
 * m_pendingSheets for answerPendingSheet().
 */
#include "FakeDialogs.h"

#include "FakeMainLoop.h"

#include <gtest/gtest.h>

namespace zv::fake {

// Shares its record with FakeDialogs, so a test can still see that the sheet was closed after the
// code under test has destroyed it. Closing twice is harmless, as it just clears the flag again.
class FakeDialogs::FakeProgressSheet final : public platform::ProgressSheet {
public:
    explicit FakeProgressSheet(std::shared_ptr<ProgressSheetRecord> record)
        : m_record(std::move(record))
    {
    }
    ~FakeProgressSheet() override { close(); }
    void close() override { m_record->open = false; }

private:
    std::shared_ptr<ProgressSheetRecord> m_record;
};

FakeDialogs::FakeDialogs(FakeMainLoop& loop)
    : m_loop(loop)
{
}

platform::AlertResult FakeDialogs::resultFor(const platform::AlertSpec& spec, ScriptedAlert scripted)
{
    platform::AlertResult result;
    result.response = scripted.response;
    result.accessory = scripted.accessory.empty() ? spec.accessory : std::move(scripted.accessory);
    return result;
}

void FakeDialogs::beginAlertSheet(
    platform::Window& window, platform::AlertSpec spec, std::function<void(platform::AlertResult)> completion)
{
    ShownAlert shown;
    // The cast assigns the AlertSpec part alone and leaves sheet and window to the next lines. The
    // spec is copied, not moved, because it is needed again below.
    static_cast<platform::AlertSpec&>(shown) = spec;
    shown.sheet = true;
    shown.window = &window;
    m_alerts.push_back(std::move(shown));

    // Not a test failure, unlike a panel without an answer. A response queued from now on goes to
    // a later alert, not to this sheet.
    if (m_alertScript.empty()) {
        m_pendingSheets.push_back(PendingSheet { std::move(spec), std::move(completion) });
        return;
    }
    auto result = resultFor(spec, std::move(m_alertScript.front()));
    m_alertScript.pop_front();
    // The lambda owns the completion and the result, since the locals are gone by the time the
    // loop runs it.
    m_loop.post([completion = std::move(completion), result = std::move(result)] { completion(result); });
}

void FakeDialogs::beginOpenPanel(platform::Window& window, platform::OpenPanelSpec spec,
    std::function<void(std::optional<std::vector<std::string>>)> completion)
{
    ShownOpenPanel shown;
    static_cast<platform::OpenPanelSpec&>(shown) = std::move(spec);
    shown.window = &window;
    m_openPanels.push_back(std::move(shown));

    // Stays without a value when nothing is scripted, which the completion receives as a cancelled
    // panel. A test can script the same outcome with std::nullopt, and then no failure is
    // reported.
    std::optional<std::vector<std::string>> result;
    if (m_openScript.empty()) {
        ADD_FAILURE() << "An open panel was shown without a scripted answer; it is cancelled";
    } else {
        result = std::move(m_openScript.front());
        m_openScript.pop_front();
    }
    m_loop.post([completion = std::move(completion), result = std::move(result)] { completion(result); });
}

void FakeDialogs::beginSavePanel(
    platform::Window& window, platform::SavePanelSpec spec, std::function<void(std::optional<std::string>)> completion)
{
    ShownSavePanel shown;
    static_cast<platform::SavePanelSpec&>(shown) = std::move(spec);
    shown.sheet = true;
    shown.window = &window;
    m_savePanels.push_back(std::move(shown));

    std::optional<std::string> result;
    if (m_saveScript.empty()) {
        ADD_FAILURE() << "A save panel was shown without a scripted answer; it is cancelled";
    } else {
        result = std::move(m_saveScript.front());
        m_saveScript.pop_front();
    }
    m_loop.post([completion = std::move(completion), result = std::move(result)] { completion(result); });
}

std::unique_ptr<platform::ProgressSheet> FakeDialogs::beginProgressSheet(platform::Window&, const std::string& text)
{
    auto record = std::make_shared<ProgressSheetRecord>(ProgressSheetRecord { text, true, {} });
    m_progressSheets.push_back(record);
    // The sheet and m_progressSheets hold the same record, so close() shows up in
    // progressSheets().
    return std::make_unique<FakeProgressSheet>(record);
}

std::unique_ptr<platform::ProgressSheet> FakeDialogs::beginTitledProgressSheet(
    platform::Window&, const std::string& title, const std::string& text)
{
    auto record = std::make_shared<ProgressSheetRecord>(ProgressSheetRecord { text, true, title });
    m_progressSheets.push_back(record);
    return std::make_unique<FakeProgressSheet>(record);
}

platform::AlertResult FakeDialogs::runModalAlert(platform::AlertSpec spec)
{
    ShownAlert shown;
    static_cast<platform::AlertSpec&>(shown) = spec;
    shown.sheet = false;
    // Recorded before the nested loop runs, so the action set by the test already finds this alert
    // in alertsShown().
    m_alerts.push_back(std::move(shown));

    // The nested loop: whatever is ready runs meanwhile, default-mode timers do not.
    m_loop.setModalDepth(m_loop.modalDepth() + 1);
    m_loop.runUntilIdle();
    if (m_whileModalAlert) {
        // A copy: the action may replace itself.
        auto action = m_whileModalAlert;
        action(spec);
        m_loop.runUntilIdle();
    }
    // Steps down by one instead of resetting to 0, because ready work may open another modal
    // dialog: the depth then goes 0, 1, 2, 1, 0.
    m_loop.setModalDepth(m_loop.modalDepth() - 1);

    // The script is read after the nested loop, so the action can still queue the answer for this
    // alert. A second alert opened by ready work takes its answer first: with A and B queued, the
    // inner alert gets A and this one gets B.
    if (m_alertScript.empty()) {
        ADD_FAILURE() << "A modal alert \"" << spec.message << "\" was shown without a scripted answer";
        return resultFor(spec, ScriptedAlert { platform::kAlertFirstButton, {} });
    }
    auto result = resultFor(spec, std::move(m_alertScript.front()));
    m_alertScript.pop_front();
    return result;
}

std::optional<std::string> FakeDialogs::runModalSavePanel(platform::SavePanelSpec spec)
{
    ShownSavePanel shown;
    static_cast<platform::SavePanelSpec&>(shown) = std::move(spec);
    shown.sheet = false;
    m_savePanels.push_back(std::move(shown));

    // The same nested loop as in runModalAlert(), with the panel already recorded and the script
    // read afterwards.
    m_loop.setModalDepth(m_loop.modalDepth() + 1);
    m_loop.runUntilIdle();
    if (m_whileModalSavePanel) {
        auto action = m_whileModalSavePanel;
        action();
        m_loop.runUntilIdle();
    }
    m_loop.setModalDepth(m_loop.modalDepth() - 1);

    if (m_saveScript.empty()) {
        ADD_FAILURE() << "A modal save panel was shown without a scripted answer";
        return std::nullopt;
    }
    auto result = std::move(m_saveScript.front());
    m_saveScript.pop_front();
    return result;
}

void FakeDialogs::queueAlertResponse(int response, std::vector<platform::AccessoryControl> accessory)
{
    m_alertScript.push_back(ScriptedAlert { response, std::move(accessory) });
}

void FakeDialogs::queueOpenPanelResult(std::optional<std::vector<std::string>> result)
{
    m_openScript.push_back(std::move(result));
}

void FakeDialogs::queueSavePanelResult(std::optional<std::string> result)
{
    m_saveScript.push_back(std::move(result));
}

std::vector<FakeDialogs::ProgressSheetRecord> FakeDialogs::progressSheets() const
{
    // Copies of the records as they are now; a sheet closed later does not change a list already
    // returned.
    std::vector<ProgressSheetRecord> records;
    for (const auto& record : m_progressSheets)
        records.push_back(*record);
    return records;
}

std::vector<platform::AlertSpec> FakeDialogs::pendingSheets() const
{
    std::vector<platform::AlertSpec> specs;
    for (const auto& pending : m_pendingSheets)
        specs.push_back(pending.spec);
    return specs;
}

void FakeDialogs::answerPendingSheet(int response, std::vector<platform::AccessoryControl> accessory)
{
    if (m_pendingSheets.empty()) {
        ADD_FAILURE() << "No alert sheet is waiting for an answer";
        return;
    }
    auto pending = std::move(m_pendingSheets.front());
    // Removed before the completion runs, so the sheet leaves pendingSheets() at once and a second
    // call answers the next one.
    m_pendingSheets.pop_front();
    auto result = resultFor(pending.spec, ScriptedAlert { response, std::move(accessory) });
    m_loop.post([completion = std::move(pending.completion), result = std::move(result)] { completion(result); });
}

} // namespace zv::fake
