#pragma once

#include "platform/Dialogs.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::fake {

class FakeMainLoop;

// Answers dialogs from a script and records every request. Completions of sheets always run
// through the loop (call runUntilIdle() after answering).
class FakeDialogs final : public platform::Dialogs {
public:
    struct ShownAlert : platform::AlertSpec {
        bool sheet = false;
        platform::Window* window = nullptr; // the sheet's window; null for modal alerts
    };
    struct ShownOpenPanel : platform::OpenPanelSpec {
        platform::Window* window = nullptr;
    };
    struct ShownSavePanel : platform::SavePanelSpec {
        bool sheet = false;
        platform::Window* window = nullptr;
    };
    struct ProgressSheetRecord {
        std::string text;
        bool open = true;
        std::string title; // empty for a sheet without title
    };

    explicit FakeDialogs(FakeMainLoop& loop);

    // platform::Dialogs
    void beginAlertSheet(platform::Window& window, platform::AlertSpec spec,
        std::function<void(platform::AlertResult)> completion) override;
    void beginOpenPanel(platform::Window& window, platform::OpenPanelSpec spec,
        std::function<void(std::optional<std::vector<std::string>>)> completion) override;
    void beginSavePanel(platform::Window& window, platform::SavePanelSpec spec,
        std::function<void(std::optional<std::string>)> completion) override;
    std::unique_ptr<platform::ProgressSheet> beginProgressSheet(
        platform::Window& window, const std::string& text) override;
    std::unique_ptr<platform::ProgressSheet> beginTitledProgressSheet(
        platform::Window& window, const std::string& title, const std::string& text) override;
    // Raises modalDepth(), runs the loop's ready work (re-entrancy), answers from the script.
    // Without a scripted answer: a test failure and the first button.
    platform::AlertResult runModalAlert(platform::AlertSpec spec) override;
    // Without a scripted answer: a test failure and no file.
    std::optional<std::string> runModalSavePanel(platform::SavePanelSpec spec) override;

    // Script. Alerts (sheets and modal) take answers in order; an empty accessory answers the
    // controls unchanged.
    void queueAlertResponse(int response, std::vector<platform::AccessoryControl> accessory = {});
    // Open and save panels must be scripted: without an answer they fail the test and cancel.
    void queueOpenPanelResult(std::optional<std::vector<std::string>> result);
    void queueSavePanelResult(std::optional<std::string> result);

    // Runs inside every modal alert's nested loop, after the ready work and before the answer, as
    // a person would act while the alert is on screen (work it posts runs before the answer too).
    void setWhileModalAlert(std::function<void(const platform::AlertSpec&)> action)
    {
        m_whileModalAlert = std::move(action);
    }

    // The same for every modal save panel.
    void setWhileModalSavePanel(std::function<void()> action) { m_whileModalSavePanel = std::move(action); }

    // Records, in order.
    std::vector<ShownAlert> alertsShown() const { return m_alerts; }
    std::vector<ShownOpenPanel> openPanelsShown() const { return m_openPanels; }
    std::vector<ShownSavePanel> savePanelsShown() const { return m_savePanels; }
    std::vector<ProgressSheetRecord> progressSheets() const;

    // Alert sheets that had no scripted answer wait here, oldest first.
    std::vector<platform::AlertSpec> pendingSheets() const;
    // Answers the oldest pending sheet (a test failure when there is none); the completion runs
    // on the loop.
    void answerPendingSheet(int response, std::vector<platform::AccessoryControl> accessory = {});

private:
    struct ScriptedAlert {
        int response;
        std::vector<platform::AccessoryControl> accessory;
    };
    struct PendingSheet {
        platform::AlertSpec spec;
        std::function<void(platform::AlertResult)> completion;
    };
    class FakeProgressSheet;

    static platform::AlertResult resultFor(const platform::AlertSpec& spec, ScriptedAlert scripted);

    FakeMainLoop& m_loop;
    std::deque<ScriptedAlert> m_alertScript;
    std::deque<std::optional<std::vector<std::string>>> m_openScript;
    std::deque<std::optional<std::string>> m_saveScript;
    std::vector<ShownAlert> m_alerts;
    std::vector<ShownOpenPanel> m_openPanels;
    std::vector<ShownSavePanel> m_savePanels;
    std::vector<std::shared_ptr<ProgressSheetRecord>> m_progressSheets;
    std::deque<PendingSheet> m_pendingSheets;
    std::function<void(const platform::AlertSpec&)> m_whileModalAlert;
    std::function<void()> m_whileModalSavePanel;
};

} // namespace zv::fake
