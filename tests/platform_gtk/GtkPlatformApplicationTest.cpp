/*
 * Runs the application object for real and checks how it ends, how menu items reach their actions,
 * and how one copy finds another. A test scripts the delegate, usually scheduling timers from its
 * launch callback, and calls run, which returns once a terminate request is accepted; what
 * happened meanwhile is read from counters and locals. A request asks the delegate: Now ends the
 * run, Cancel refuses it, Later leaves it waiting for replyToApplicationShouldTerminate. A timed
 * guard ends runs that would otherwise hang, and a private runtime folder keeps lock and socket
 * apart.
 */
#include "platform/gtk/GtkPlatformApplication.h"
#include "GtkTestSupport.h"
#include "platform/gtk/GtkDialogs.h"
#include "platform/gtk/GtkDialogsTesting.h"
#include "platform/gtk/GtkMainLoop.h"
#include "platform/gtk/GtkPlatformWindow.h"

#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace zv;

namespace {

constexpr const char* kTestIdentifier = "com.pennakor.zorvanti.tests";

// Keeps the user runtime folder (lock and socket) inside a temporary folder for the whole binary;
// GLib reads XDG_RUNTIME_DIR once.
class RuntimeFolderEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_setenv("XDG_RUNTIME_DIR", m_folder.path().c_str(), TRUE); }

private:
    gtk::testing::TemporaryFolder m_folder;
};

[[maybe_unused]] auto* const kRuntimeFolder = ::testing::AddGlobalTestEnvironment(new RuntimeFolderEnvironment);

// A delegate whose answers are scripted by the test, recording what it was asked.
class ScriptedDelegate : public platform::ApplicationDelegate {
public:
    std::function<void()> onLaunch;
    std::function<platform::TerminateReply()> onShouldTerminate;
    std::function<void()> onReopen;
    int launches = 0;
    int terminateQuestions = 0;
    int willTerminateCalls = 0;
    int reopens = 0;

    void applicationDidFinishLaunching() override
    {
        ++launches;
        if (onLaunch)
            onLaunch();
    }
    // Counts before it asks the script, so a script can take terminateQuestions - 1 as the index
    // of the current request. Without a script the answer is Now.
    platform::TerminateReply applicationShouldTerminate() override
    {
        ++terminateQuestions;
        return onShouldTerminate ? onShouldTerminate() : platform::TerminateReply::Now;
    }
    void applicationWillTerminate() override { ++willTerminateCalls; }
    void applicationShouldHandleReopen() override
    {
        ++reopens;
        if (onReopen)
            onReopen();
    }
};

class GtkPlatformApplicationTest : public ::testing::Test {
protected:
    // application is built from loop, so loop comes first and is destroyed after it.
    gtk::GtkMainLoop loop;
    gtk::GtkPlatformApplication application { kTestIdentifier, loop };
    ScriptedDelegate delegate;
    std::shared_ptr<platform::Timer> watchdog;
    bool watchdogFired = false;

    // Runs the application; a watchdog ends a run that no longer ends by itself.
    int runWithWatchdog(double seconds = 5)
    {
        watchdog = loop.after(seconds, [this] {
            watchdogFired = true;
            // Quits through GApplication instead of terminate(), so the delegate's answer cannot
            // hold up the rescue; watchdogFired lets the test tell it from a normal end.
            g_application_quit(G_APPLICATION(application.gtkApplication()));
        });
        int status = application.run(delegate);
        // Ended here so that it cannot fire when a test turns the loop again after the run.
        watchdog->invalidate();
        return status;
    }
};

} // namespace

TEST_F(GtkPlatformApplicationTest, DeferredTerminateAnsweredLaterEndsRun)
{
    bool replied = false;
    int willTerminateBeforeReply = -1;
    delegate.onLaunch = [&] { loop.after(0.05, [&] { application.terminate(); }); };
    delegate.onShouldTerminate = [&] {
        // Starts counting when the question is asked, so the reply comes about 0.25 s after
        // launch, with the request waiting from 0.05 s.
        loop.after(0.2, [&] {
            willTerminateBeforeReply = delegate.willTerminateCalls;
            replied = true;
            application.replyToApplicationShouldTerminate(true);
        });
        return platform::TerminateReply::Later;
    };
    EXPECT_EQ(runWithWatchdog(), 0);
    EXPECT_FALSE(watchdogFired);
    EXPECT_TRUE(replied);
    EXPECT_EQ(willTerminateBeforeReply, 0);
    EXPECT_EQ(delegate.launches, 1);
    EXPECT_EQ(delegate.terminateQuestions, 1);
    EXPECT_EQ(delegate.willTerminateCalls, 1);
}

TEST_F(GtkPlatformApplicationTest, EarlyReplyGivenInsideTheDelegateIsApplied)
{
    struct Case {
        const char* name;
        bool earlyReply;
        bool expectStillRunning;
    };
    // With an early no, the request at 0.05 s is refused and the one at 0.4 s is answered Now: two
    // questions, one refusal. With an early yes the run ends at the first request: one question,
    // no refusal, and stillRunning stays false.
    for (const Case& testCase : { Case { "early no cancels", false, true }, Case { "early yes quits", true, false } }) {
        SCOPED_TRACE(testCase.name);
        gtk::GtkPlatformApplication app(kTestIdentifier, loop);
        ScriptedDelegate scripted;
        bool stillRunning = false;
        // The closures refer to locals of this round, so the handles are kept and every timer is
        // ended before the round is over.
        std::vector<std::shared_ptr<platform::Timer>> timers;
        scripted.onLaunch = [&] {
            timers.push_back(loop.after(0.05, [&] { app.terminate(); }));
            timers.push_back(loop.after(0.4, [&] {
                stillRunning = true;
                scripted.onShouldTerminate = [] { return platform::TerminateReply::Now; };
                app.terminate();
            }));
        };
        scripted.onShouldTerminate = [&] {
            // The reply comes before Later is returned, so the application must remember it until
            // it learns that the request is waiting.
            app.replyToApplicationShouldTerminate(testCase.earlyReply);
            return platform::TerminateReply::Later;
        };
        int refusals = 0;
        app.onTerminationRefused = [&] { ++refusals; };
        auto guard = loop.after(5, [&] { g_application_quit(G_APPLICATION(app.gtkApplication())); });
        EXPECT_EQ(app.run(scripted), 0);
        guard->invalidate();
        for (auto& timer : timers)
            timer->invalidate();
        EXPECT_EQ(stillRunning, testCase.expectStillRunning);
        EXPECT_EQ(scripted.terminateQuestions, testCase.expectStillRunning ? 2 : 1);
        EXPECT_EQ(refusals, testCase.expectStillRunning ? 1 : 0);
        EXPECT_EQ(scripted.willTerminateCalls, 1);
    }
}

TEST_F(GtkPlatformApplicationTest, OneReplyAnswersEveryPendingRequest)
{
    std::vector<platform::TerminateReply> answers
        = { platform::TerminateReply::Later, platform::TerminateReply::Cancel, platform::TerminateReply::Later };
    bool endedBeforeReply = false;
    delegate.onLaunch = [&] {
        // One task makes all three requests, so they are answered Later, Cancel and Later well
        // before the single reply at 0.3 s.
        loop.after(0.05, [&] {
            application.terminate();
            application.terminate();
            application.terminate();
        });
        loop.after(0.3, [&] {
            endedBeforeReply = delegate.willTerminateCalls > 0;
            application.replyToApplicationShouldTerminate(true);
        });
    };
    delegate.onShouldTerminate = [&] {
        // The counter was already raised for this request, hence the 1 taken off; a fourth request
        // would make at() throw.
        auto answer = answers.at(static_cast<std::size_t>(delegate.terminateQuestions - 1));
        return answer;
    };
    // A Cancel while an earlier request waits refuses nothing yet.
    int refusals = 0;
    application.onTerminationRefused = [&] { ++refusals; };
    EXPECT_EQ(runWithWatchdog(), 0);
    EXPECT_EQ(refusals, 0);
    EXPECT_FALSE(watchdogFired);
    EXPECT_FALSE(endedBeforeReply);
    EXPECT_EQ(delegate.terminateQuestions, 3);
    EXPECT_EQ(delegate.willTerminateCalls, 1);
}

TEST_F(GtkPlatformApplicationTest, NoAnswersThePendingRequestAndLaterRepliesAreIgnored)
{
    bool stillRunning = false;
    delegate.onShouldTerminate = [] { return platform::TerminateReply::Later; };
    delegate.onLaunch = [&] {
        // Request at 0.05 s, no at 0.15 s, stray yes at 0.25 s; reaching the timer at 0.5 s shows
        // the run outlived them all, and that timer then ends it.
        loop.after(0.05, [&] { application.terminate(); });
        loop.after(0.15, [&] { application.replyToApplicationShouldTerminate(false); });
        // Nothing is pending any more: this stray yes must not quit.
        loop.after(0.25, [&] { application.replyToApplicationShouldTerminate(true); });
        loop.after(0.5, [&] {
            stillRunning = true;
            delegate.onShouldTerminate = [] { return platform::TerminateReply::Now; };
            application.terminate();
        });
    };
    int refusals = 0;
    application.onTerminationRefused = [&] { ++refusals; };
    EXPECT_EQ(runWithWatchdog(), 0);
    EXPECT_FALSE(watchdogFired);
    EXPECT_TRUE(stillRunning);
    EXPECT_EQ(delegate.terminateQuestions, 2);
    EXPECT_EQ(refusals, 1);
}

TEST_F(GtkPlatformApplicationTest, ACancelWithNothingWaitingIsARefusal)
{
    bool stillRunning = false;
    int refusals = 0;
    application.onTerminationRefused = [&] { ++refusals; };
    delegate.onShouldTerminate = [] { return platform::TerminateReply::Cancel; };
    delegate.onLaunch = [&] {
        loop.after(0.05, [&] { application.terminate(); });
        loop.after(0.15, [&] {
            // True only if the refusal was reported once before the second request, which the
            // script now accepts.
            stillRunning = refusals == 1;
            delegate.onShouldTerminate = [] { return platform::TerminateReply::Now; };
            application.terminate();
        });
    };
    EXPECT_EQ(runWithWatchdog(), 0);
    EXPECT_FALSE(watchdogFired);
    EXPECT_TRUE(stillRunning);
    EXPECT_EQ(refusals, 1);
}

TEST_F(GtkPlatformApplicationTest, SigtermAsksTheDelegate)
{
    // Raised from a timer, when the run is under way and handles the signal; SIGTERM's default
    // action would end the whole test process.
    delegate.onLaunch = [&] { loop.after(0.05, [] { raise(SIGTERM); }); };
    EXPECT_EQ(runWithWatchdog(), 0);
    EXPECT_FALSE(watchdogFired);
    EXPECT_EQ(delegate.terminateQuestions, 1);
    EXPECT_EQ(delegate.willTerminateCalls, 1);
}

// A termination signal while application-modal dialogs are open: each gets its cancel answer,
// the delegate is asked, and the run ends without anyone closing a dialog.
TEST_F(GtkPlatformApplicationTest, SigtermEndsEveryModalLoopWithItsCancelAnswer)
{
    auto alert = [](const char* message, std::vector<std::string> buttons) {
        platform::AlertSpec spec;
        spec.message = message;
        spec.buttons = std::move(buttons);
        return spec;
    };
    struct Case {
        const char* name;
        bool innerAlert;
        bool savePanel;
    };
    const Case cases[] = {
        { "one alert", false, false },
        { "an alert opened from an alert", true, false },
        { "a save panel opened from an alert", false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A run of its own: an application runs only once.
        gtk::GtkPlatformApplication running { kTestIdentifier, loop };
        gtk::GtkDialogs dialogs { loop, running };
        ScriptedDelegate fresh;
        std::optional<int> outer;
        std::optional<int> inner;
        // Outer optional: whether the panel returned. Inner: the chosen path, empty after a
        // cancel.
        std::optional<std::optional<std::string>> saved;
        int questionsWhenAnswered = -1;
        fresh.onLaunch = [&] {
            // Must be scheduled before the outer alert, which blocks this callback. At 0.1 s the
            // task runs inside the outer alert's modal loop and opens the second dialog there if
            // the row asks for one, so by 0.5 s the loops are nested two deep.
            loop.after(0.1, [&] {
                if (c.innerAlert)
                    inner = dialogs.runModalAlert(alert("Review diagnostic report", { "Send report", "Cancel" }))
                                .response;
                if (c.savePanel)
                    saved = dialogs.runModalSavePanel(platform::SavePanelSpec { "zorvanti-diagnostic.json", {}, {} });
            });
            // Once everything is on screen.
            loop.after(0.5, [] { raise(SIGTERM); });
            outer = dialogs.runModalAlert(alert("Report a problem", { "Review report", "Close" })).response;
            // Read the moment the outer alert returns: 1 shows the delegate was asked before
            // control came back here.
            questionsWhenAnswered = fresh.terminateQuestions;
        };
        // A run that does not end by itself: the dialogs are answered, then the run ends.
        bool watchdogFired = false;
        // Common mode lets it fire inside a modal loop, and repeating lets later rounds answer
        // dialogs that one press leaves open.
        auto stuck = loop.every(
            5,
            [&] {
                watchdogFired = true;
                gtk::testing::answerSaveChooser(std::nullopt);
                gtk::testing::pressAlertButton(0);
                g_application_quit(G_APPLICATION(running.gtkApplication()));
            },
            platform::TimerMode::Common);
        EXPECT_EQ(running.run(fresh), 0);
        stuck->invalidate();
        EXPECT_FALSE(watchdogFired);
        // Close and Cancel are both second in their alerts, so the cancel answer differs from what
        // the guard's press of the first button would give.
        EXPECT_EQ(outer, platform::kAlertSecondButton);
        if (c.innerAlert) {
            EXPECT_EQ(inner, platform::kAlertSecondButton);
        }
        if (c.savePanel) {
            ASSERT_TRUE(saved);
            EXPECT_FALSE(*saved);
        }
        // The request went on to the delegate at once.
        EXPECT_EQ(questionsWhenAnswered, 1);
        EXPECT_EQ(fresh.willTerminateCalls, 1);
        EXPECT_TRUE(gtk::testing::visibleAlertMessages().empty());
    }
}

TEST_F(GtkPlatformApplicationTest, MenuItemsRunTheirActionsAndTerminate)
{
    int chosen = 0;
    bool toggle = false;
    platform::MainMenu menu;
    platform::Menu file { "File", {} };
    file.items.push_back(
        { platform::MenuItem::Kind::Action, "Do It", "d", platform::StandardAction::None, [&] { ++chosen; }, {} });
    file.items.push_back(platform::MenuItem::separator());
    // The action flips the flag and the state callback reads it back, which is how the menu learns
    // the new value.
    file.items.push_back({ platform::MenuItem::Kind::Toggle, "Flag", "", platform::StandardAction::None,
        [&] { toggle = !toggle; }, [&] { return toggle; } });
    file.items.push_back(
        { platform::MenuItem::Kind::Action, "Quit Zorvanti", "q", platform::StandardAction::Terminate, {}, {} });
    menu.menus.push_back(file);
    menu.menus.push_back(platform::Menu { "Window", {} });
    // Index into menus: 1 is the Window menu, where windows are listed by title.
    menu.windowsMenu = 1;
    application.setMainMenu(menu);
    gtk::testing::TemporaryFolder windowState;
    std::unique_ptr<gtk::GtkPlatformWindow> window;
    bool windowListed = false;
    bool flagState = false;
    std::vector<std::string> quitAccels;
    delegate.onLaunch = [&] {
        EXPECT_TRUE(application.activateMenuItem("Do It"));
        EXPECT_TRUE(application.activateMenuItem("Flag"));
        // Actions are numbered across the items without counting the separator: Do It is 0, Flag 1
        // and Quit 2. The returned state is owned by the caller and may be null.
        GVariant* state = g_action_group_get_action_state(G_ACTION_GROUP(application.gtkApplication()), "zv-menu-1");
        if (state) {
            flagState = g_variant_get_boolean(state);
            g_variant_unref(state);
        }
        // The key q given for Quit comes back with Control added. The array is a null-terminated
        // copy, freed with g_strfreev.
        char** accels = gtk_application_get_accels_for_action(application.gtkApplication(), "app.zv-menu-2");
        for (char** accel = accels; accel && *accel; ++accel)
            quitAccels.emplace_back(*accel);
        g_strfreev(accels);
        EXPECT_FALSE(application.activateMenuItem("No Such Item"));
        window = std::make_unique<gtk::GtkPlatformWindow>(application.gtkApplication(), windowState.path());
        window->setTitle("Zorvanti Main");
        windowListed = application.activateMenuItem("Zorvanti Main");
        // Goes last because it asks the delegate to terminate, and the unscripted answer Now ends
        // the run.
        application.activateMenuItem("Quit Zorvanti");
    };
    EXPECT_EQ(runWithWatchdog(), 0);
    EXPECT_FALSE(watchdogFired);
    EXPECT_EQ(chosen, 1);
    EXPECT_TRUE(toggle);
    EXPECT_TRUE(flagState);
    EXPECT_EQ(quitAccels, std::vector<std::string> { "<Control>q" });
    EXPECT_TRUE(windowListed);
    EXPECT_EQ(delegate.terminateQuestions, 1);
}

TEST_F(GtkPlatformApplicationTest, ValidationDisablesItemsAndRefreshesToggles)
{
    bool allowed = false;
    bool flag = false;
    int chosen = 0;
    platform::MainMenu menu;
    platform::Menu file { "File", {} };
    platform::MenuItem check;
    check.title = "Check";
    check.action = [&] { ++chosen; };
    // Consulted when items are validated: changing allowed alone leaves the action as it was, so
    // the second reading is still false and the third, after validateMenuItems, is true.
    check.enabled = [&] { return allowed; };
    file.items.push_back(check);
    platform::MenuItem toggle;
    toggle.kind = platform::MenuItem::Kind::Toggle;
    toggle.title = "Flag";
    toggle.state = [&] { return flag; };
    file.items.push_back(toggle);
    menu.menus.push_back(file);
    application.setMainMenu(menu);
    auto group = [&] { return G_ACTION_GROUP(application.gtkApplication()); };
    std::vector<bool> enabledSeen;
    std::vector<bool> flagSeen;
    auto flagState = [&] {
        GVariant* state = g_action_group_get_action_state(group(), "zv-menu-1");
        bool value = state && g_variant_get_boolean(state);
        if (state)
            g_variant_unref(state);
        return value;
    };
    delegate.onLaunch = [&] {
        enabledSeen.push_back(g_action_group_get_action_enabled(group(), "zv-menu-0"));
        // A disabled item cannot be chosen.
        application.activateMenuItem("Check");
        allowed = true;
        flag = true;
        enabledSeen.push_back(g_action_group_get_action_enabled(group(), "zv-menu-0"));
        flagSeen.push_back(flagState());
        application.validateMenuItems();
        enabledSeen.push_back(g_action_group_get_action_enabled(group(), "zv-menu-0"));
        flagSeen.push_back(flagState());
        application.activateMenuItem("Check");
        application.terminate();
    };
    delegate.onShouldTerminate = [] { return platform::TerminateReply::Now; };
    EXPECT_EQ(runWithWatchdog(), 0);
    EXPECT_FALSE(watchdogFired);
    EXPECT_EQ(enabledSeen, (std::vector<bool> { false, false, true }));
    EXPECT_EQ(flagSeen, (std::vector<bool> { false, true }));
    EXPECT_EQ(chosen, 1);
}

TEST_F(GtkPlatformApplicationTest, SecondCopyFindsTheFirstAndAsksItToComeForward)
{
    EXPECT_TRUE(application.runningCopies(kTestIdentifier).empty());
    std::ifstream lock(std::string(g_get_user_runtime_dir()) + "/" + kTestIdentifier + ".lock");
    int recorded = 0;
    lock >> recorded;
    EXPECT_EQ(recorded, getpid());

    // A second copy in this process sees its own pid in the lock, which is never reported, but
    // it can still reach the first copy's socket.
    gtk::GtkPlatformApplication second(kTestIdentifier, loop);
    EXPECT_TRUE(second.runningCopies(kTestIdentifier).empty());

    // -1 until the request has come back, then 1 if the first copy was reached and 0 if not;
    // atomic because the requester thread writes it.
    std::atomic<int> answered { -1 };
    std::thread requester;
    delegate.onLaunch = [&] {
        // Sent from another thread, which leaves the main thread free to turn the loop that
        // delivers the reopen call.
        requester = std::thread([&] { answered = second.activateCopy(platform::RunningCopy { getpid() }) ? 1 : 0; });
    };
    // The short delay keeps the loop running while the requester receives its answer.
    delegate.onReopen = [&] { loop.after(0.1, [&] { application.terminate(); }); };
    EXPECT_EQ(runWithWatchdog(), 0);
    // Joined before answered is read and before second, which the thread uses, goes out of scope.
    requester.join();
    EXPECT_FALSE(watchdogFired);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(delegate.reopens, 1);
}

TEST_F(GtkPlatformApplicationTest, RunningCopiesReportsTheLockHoldersPid)
{
    // Another process takes the lock and writes its pid, as a first copy does.
    std::string lockPath = std::string(g_get_user_runtime_dir()) + "/" + kTestIdentifier + ".other.lock";
    // flock takes the exclusive lock without waiting and starts a shell. The single quotes leave
    // $$ to that inner shell, and its exec turns it into sleep under the same pid, so the number
    // written belongs to a live process for up to 30 s.
    std::string script
        = "exec /usr/bin/flock -x -n '" + lockPath + "' -c 'echo $$ > \"" + lockPath + "\"; exec sleep 30'";
    GPid holder = 0;
    const char* argv[] = { "/bin/sh", "-c", script.c_str(), nullptr };
    ASSERT_TRUE(g_spawn_async(
        nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &holder, nullptr));
    int writtenPid = 0;
    // The redirection creates the file before the pid is in it, so an empty read is tried again.
    ASSERT_TRUE(gtk::testing::runUntil([&] {
        std::ifstream file(lockPath);
        return static_cast<bool>(file >> writtenPid) && writtenPid > 0;
    }));
    auto copies = application.runningCopies(std::string(kTestIdentifier) + ".other");
    // holder is the flock process, which replaced the first shell; writtenPid is the one it
    // started. Both are ended before the checks, so a failure leaves neither behind.
    kill(writtenPid, SIGKILL);
    kill(holder, SIGKILL);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].pid, writtenPid);
    // That process opened no socket and has been killed, so there is no copy to bring forward.
    EXPECT_FALSE(application.activateCopy(copies[0]));
}

namespace {

// Counts the critical messages of GLib, GIO and GTK while it lives.
class CriticalCounter {
public:
    CriticalCounter()
    {
        for (const char* domain : kDomains)
            m_handlers.push_back(g_log_set_handler(
                domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                +[](const char* domain, GLogLevelFlags, const char* message, gpointer data) {
                    // data points at m_count, so the counter has to stay at one address while the
                    // handlers are installed.
                    ++*static_cast<int*>(data);
                    ADD_FAILURE() << domain << ": " << message;
                },
                &m_count));
    }
    ~CriticalCounter()
    {
        // A handler is removed by its domain and id together, so m_handlers keeps the order of
        // kDomains. The removal comes before m_count is gone.
        for (std::size_t i = 0; i < m_handlers.size(); ++i)
            g_log_remove_handler(kDomains[i], m_handlers[i]);
    }
    int count() const { return m_count; }

private:
    static constexpr const char* kDomains[] = { "Gtk", "Gdk", "GLib", "GLib-GObject", "GLib-GIO" };
    std::vector<guint> m_handlers;
    int m_count = 0;
};

} // namespace

TEST_F(GtkPlatformApplicationTest, EndOfRunWritesThePendingFrameAndWindowsGoQuietlyAfterIt)
{
    // Declared first and so destroyed last of this test's locals, which lets it hear what their
    // destruction reports.
    CriticalCounter criticals;
    platform::MainMenu menu;
    menu.menus.push_back(platform::Menu { "Window", {} });
    menu.windowsMenu = 0;
    application.setMainMenu(menu);
    gtk::testing::TemporaryFolder windowState;
    std::unique_ptr<gtk::GtkPlatformWindow> window;
    delegate.onLaunch = [&] {
        window = std::make_unique<gtk::GtkPlatformWindow>(application.gtkApplication(), windowState.path());
        // The name becomes the group under which the frame is stored in window-frames.ini.
        window->setFrameAutosaveName("Main");
        window->makeKeyAndOrderFront();
        loop.after(0.2, [&] {
            // A resize whose delayed save has not happened yet when the application ends.
            window->setContentSize({ 733, 511 });
            application.terminate();
        });
    };
    // Scheduled for after the end: neither runs nor keeps what it holds.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> heldWeakly = held;
    bool lateTaskRan = false;
    delegate.onShouldTerminate = [&] {
        // Only the two tasks hold it from here on.
        auto mine = std::move(held);
        // One task is due later and one at once, both scheduled while the final request is being
        // answered, so either kind must be dropped with its copy of mine.
        loop.after(0.05, [&, mine] { lateTaskRan = true; });
        loop.post([&, mine] { lateTaskRan = true; });
        return platform::TerminateReply::Now;
    };
    EXPECT_EQ(runWithWatchdog(), 0);
    EXPECT_FALSE(watchdogFired);
    EXPECT_TRUE(heldWeakly.expired());

    GKeyFile* frames = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(
        frames, (windowState.path() + "/window-frames.ini").c_str(), G_KEY_FILE_NONE, nullptr));
    // A missing key reads as 0 here, so it fails the comparison as well.
    EXPECT_EQ(g_key_file_get_integer(frames, "Main", "width", nullptr), 733);
    EXPECT_EQ(g_key_file_get_integer(frames, "Main", "height", nullptr), 511);
    g_key_file_free(frames);

    // The window goes after the run, as the application object lets go of it.
    window.reset();
    // Four times the 0.05 s delay, time enough for a surviving task to show itself.
    gtk::testing::spin(0.2);
    EXPECT_FALSE(lateTaskRan);
    EXPECT_EQ(criticals.count(), 0);
}
