/*
 * Opens modal alerts one after another, types real keys at each and checks which button answers
 * and whether the check box ends up ticked. Each round first schedules its typing as a timer and
 * then calls runModalAlert, which holds the thread until the alert is answered; the timer
 * therefore runs inside the modal loop. Results travel out through locals captured by reference
 * and are checked once the alert has returned.
 */
#include "KeyboardTest.h"
#include "platform/gtk/GtkDialogs.h"
#include "platform/gtk/GtkDialogsTesting.h"

using namespace zv;
using zv::gtk::testing::KeyboardTest;
using zv::gtk::testing::runUntil;

namespace {

platform::AlertSpec alertWithButtons(std::vector<std::string> buttons)
{
    platform::AlertSpec spec;
    spec.message = "Send the report?";
    spec.buttons = std::move(buttons);
    return spec;
}

} // namespace

// Real key presses through the X server, so the focus counts: Return activates the focused button
// or check box just as Space does, and answers the default button only when no button has the focus.
TEST_F(KeyboardTest, ReturnActivatesTheFocusedButtonOrCheckBox)
{
    gtk::GtkDialogs dialogs { loop, application };
    struct Case {
        const char* name;
        std::vector<std::string> buttons;
        bool checkbox;
        std::vector<std::string> keys; // typed in turn once the alert is on screen
        std::string focusBeforeLastKey; // the title that has the focus before the last key
        int expected;
        bool checked;
    };
    // Focus starts on the first button and shift+Tab walks backwards from it: with three buttons,
    // one press reaches Cancel and two reach Save report…. In the last row two presses pass Close
    // and land on the check box, Return ticks it, and Escape then answers Close, the second
    // button.
    const Case cases[] = {
        { "default has the focus", { "Send report", "Cancel", "Save report…" }, false, { "Return" }, "Send report",
            platform::kAlertFirstButton, false },
        { "focus moved back to Cancel", { "Send report", "Cancel", "Save report…" }, false, { "shift+Tab", "Return" },
            "Cancel", platform::kAlertSecondButton, false },
        { "focus moved back twice", { "Send report", "Cancel", "Save report…" }, false,
            { "shift+Tab", "shift+Tab", "KP_Enter" }, "Save report…", platform::kAlertThirdButton, false },
        { "space agrees", { "Send report", "Cancel", "Save report…" }, false, { "shift+Tab", "space" }, "Cancel",
            platform::kAlertSecondButton, false },
        { "the second of two", { "Not now", "Enable automatic reports" }, false, { "shift+Tab", "Return" },
            "Enable automatic reports", platform::kAlertSecondButton, false },
        { "check box ticked, then Escape", { "Review report", "Close" }, true,
            { "shift+Tab", "shift+Tab", "Return", "Escape" }, "Send reports", platform::kAlertSecondButton, true },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto spec = alertWithButtons(testCase.buttons);
        if (testCase.checkbox)
            spec.accessory = { platform::Checkbox { "Send reports", false } };
        std::string focusBeforeLastKey;
        bool typed = false;
        auto press = loop.after(0.1, [&] {
            ::GtkWindow* window = gtk::testing::newestAlertWindow();
            // A failed ASSERT leaves this lambda, not the test: typed stays false and the watchdog
            // later answers the alert.
            ASSERT_NE(window, nullptr);
            std::vector<std::string> leading(testCase.keys.begin(), testCase.keys.end() - 1);
            if (!leading.empty()) {
                ASSERT_TRUE(gtk::testing::typeKeys(window, leading));
                // The last key goes to whatever has the focus, so the earlier ones must have taken
                // effect first.
                runUntil([&] { return gtk::testing::alertFocusedTitle() == testCase.focusBeforeLastKey; }, 2);
            }
            focusBeforeLastKey = gtk::testing::alertFocusedTitle().value_or("");
            typed = gtk::testing::typeKeys(window, { testCase.keys.back() });
        });
        // Index 1 exists in every row, as each has at least two buttons.
        auto watchdog = loop.after(10, [] { gtk::testing::pressAlertButton(1); });
        auto result = dialogs.runModalAlert(spec);
        watchdog->invalidate();
        EXPECT_TRUE(typed);
        EXPECT_EQ(focusBeforeLastKey, testCase.focusBeforeLastKey);
        EXPECT_EQ(result.response, testCase.expected);
        if (testCase.checkbox) {
            EXPECT_EQ(std::get<platform::Checkbox>(result.accessory.at(0)).checked, testCase.checked);
        }
    }
}
