#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::platform {

enum class TerminateReply { Now, Cancel, Later };

// Implemented by the application object. Every call arrives on the main thread.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // Start-up: the loop runs, nothing is on screen yet.
    virtual void applicationDidFinishLaunching() = 0;
    // A request to quit (the Quit command, closing the main window, a session end, SIGTERM...).
    // Later defers the answer until replyToApplicationShouldTerminate().
    virtual TerminateReply applicationShouldTerminate() = 0;
    // The application is about to end; the loop will not run again.
    virtual void applicationWillTerminate() = 0;
    // Another launch of the application asked this copy to come forward.
    virtual void applicationShouldHandleReopen() = 0;
};

// Standard commands routed by the platform itself (responder chain on other systems).
enum class StandardAction { None, Hide, Terminate, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Zoom };

struct MenuItem {
    enum class Kind { Action, Separator, Toggle };
    Kind kind = Kind::Action;
    std::string title;
    // A single character; an upper-case letter adds Shift to the primary modifier.
    std::string keyEquivalent;
    StandardAction standardAction = StandardAction::None;
    std::function<void()> action;
    // Toggle items: the current state is read every time the menu is shown.
    std::function<bool()> state;
    // Whether the item can be chosen; none means always. Read when the menu is installed and at
    // every validateMenuItems().
    std::function<bool()> enabled {};

    static MenuItem separator() { return MenuItem { Kind::Separator, {}, {}, StandardAction::None, {}, {} }; }
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

struct MainMenu {
    std::vector<Menu> menus;
    // Index of the menu the platform lists open windows in, if any.
    std::optional<std::size_t> windowsMenu;
};

struct AboutInfo {
    std::string applicationName;
    std::string applicationVersion;
    std::string credits;
    std::optional<std::string> logoPath;
};

struct RunningCopy {
    int pid = 0;
};

class Application {
public:
    virtual ~Application() = default;

    // Runs the application loop until it terminates; returns the exit status.
    virtual int run(ApplicationDelegate& delegate) = 0;

    // The standard terminate command: asks the delegate and acts on its answer.
    // Re-entrant requests while an answer is pending go to the delegate again; one reply
    // answers them all. A "no" given from inside the delegate before it returned Later is
    // kept and applied as soon as Later is returned.
    virtual void terminate() = 0;
    virtual void replyToApplicationShouldTerminate(bool shouldTerminate) = 0;
    // Runs each time a terminate request ends with the application staying: the delegate answered
    // Cancel while no earlier request was waiting, or the waiting request was answered "no". For
    // whoever asked to quit and must undo what it prepared for the exit.
    std::function<void()> onTerminationRefused;
    // True once the run's termination is decided (answered now, or a deferred yes): the loop
    // ends as soon as the work on the stack has returned, and nothing new should start.
    virtual bool isTerminating() const = 0;

    // Brings the application forward, ignoring other applications.
    virtual void activate() = 0;
    virtual void setDarkAppearance() = 0;
    virtual void setMainMenu(MainMenu menu) = 0;
    // Reads the enabled and toggle states of the main menu's items again. Menus here are not
    // validated as they open, so whoever changes what an item's state depends on calls this.
    virtual void validateMenuItems() = 0;
    virtual void hide() = 0;
    virtual void showAboutPanel(const AboutInfo& info) = 0;

    // Other running copies of the application with this bundle identifier, in the
    // platform's order, never this process. On Linux this also registers this process as
    // a running copy when it is the first one; when it can neither register nor rule out
    // another copy, it reports one copy whose pid is 0 (unknown), so that this one ends.
    virtual std::vector<RunningCopy> runningCopies(const std::string& bundleIdentifier) = 0;
    // Asks that copy to come forward with all its windows. False when it could not be reached.
    virtual bool activateCopy(const RunningCopy& copy) = 0;

    // Writes one line to the system log.
    virtual void writeSystemLog(const std::string& line) = 0;
};

} // namespace zv::platform
