/*
 * Builds the main menu and carries out several of its commands. Each command item holds a weak
 * reference to the app and a pointer to one of its methods, while standard items name a platform
 * action instead. The commands defined here open the about panel or hand a path to the workspace.
 * A failed open is reported as a sheet on the main window.
 */
#include "app/VelmorApp.h"

#include <filesystem>

namespace zv {

namespace {

using platform::MenuItem;
using platform::StandardAction;

// The letter case of the key matters: Undo passes "z" and Redo "Z", so the two differ in case
// alone.
MenuItem standardItem(std::string title, StandardAction action, std::string key)
{
    MenuItem item;
    item.title = std::move(title);
    item.standardAction = action;
    item.keyEquivalent = std::move(key);
    return item;
}

} // namespace

platform::MainMenu VelmorApp::buildMainMenu()
{
    // Menu items may outlive the app, and a strong reference in them would keep it alive after its
    // owner lets go. The app must already be owned by a shared_ptr when the menu is built;
    // otherwise this reference is empty and the commands do nothing.
    std::weak_ptr<VelmorApp> weak = weak_from_this();
    auto command = [weak](std::string title, void (VelmorApp::*action)()) {
        MenuItem item;
        item.title = std::move(title);
        item.action = [weak, action] {
            if (auto self = weak.lock())
                ((*self).*action)();
        };
        return item;
    };

    platform::Menu application { "ZORVANTI™", {} };
    application.items.push_back(command("About ZORVANTI™", &VelmorApp::showAbout));
    // Called at this point so that whatever it appends lands between the About item and the
    // separator.
    addUpdateMenuItems(application);
    application.items.push_back(MenuItem::separator());
    application.items.push_back(command("Show Project Library", &VelmorApp::showProjects));
    application.items.push_back(command("Show Model Library", &VelmorApp::showModels));
    application.items.push_back(command("Report a problem…", &VelmorApp::reportProblem));
    application.items.push_back(command("Show Engine Log", &VelmorApp::showLog));
    application.items.push_back(MenuItem::separator());
    application.items.push_back(command("Uninstall ZORVANTI™…", &VelmorApp::uninstallApp));
    application.items.push_back(MenuItem::separator());
    application.items.push_back(standardItem("Hide ZORVANTI™", StandardAction::Hide, "h"));
    application.items.push_back(standardItem("Quit ZORVANTI™", StandardAction::Terminate, "q"));

    platform::Menu edit { "Edit", {} };
    const struct {
        const char* title;
        StandardAction action;
        const char* key;
    } editRows[] = {
        { "Undo", StandardAction::Undo, "z" },
        { "Redo", StandardAction::Redo, "Z" },
        { "Cut", StandardAction::Cut, "x" },
        { "Copy", StandardAction::Copy, "c" },
        { "Paste", StandardAction::Paste, "v" },
        { "Select All", StandardAction::SelectAll, "a" },
    };
    // The text commands act on the editor page; on a status screen there is nothing to edit.
    for (const auto& row : editRows) {
        MenuItem item = standardItem(row.title, row.action, row.key);
        // The state is read when the check is called, not when the menu is built, so one menu
        // serves both the editor and status screens. Once the app is gone the answer is false.
        item.enabled = [weak] {
            auto self = weak.lock();
            return self && self->m_editorShown;
        };
        edit.items.push_back(std::move(item));
    }

    platform::Menu window { "Window", {} };
    window.items.push_back(standardItem("Minimize", StandardAction::Minimize, "m"));
    window.items.push_back(standardItem("Zoom", StandardAction::Zoom, ""));

    platform::MainMenu menu;
    menu.menus = { std::move(application), std::move(edit), std::move(window) };
    // An index into the list above: application is 0, edit is 1 and window is 2. Adding or moving
    // a menu means updating it.
    menu.windowsMenu = 2;
    return menu;
}

void VelmorApp::showAbout()
{
    const auto& bundle = m_platform.bundle();
    platform::AboutInfo info;
    info.applicationName = "ZORVANTI™";
    // Both values have fallbacks; with neither key in the bundle the text reads "Development
    // (build dev) · Local processing".
    info.applicationVersion = bundle.infoString("CFBundleShortVersionString").value_or("Development") + " (build "
        + bundle.infoString("CFBundleVersion").value_or("dev") + ") · Local processing";
    info.credits = "Dubbing, voice cloning and editing on your Mac.\nVisual lip-sync remains in development.";
    // The bundle's product logo stands for the application's icon.
    info.logoPath = logoPath();
    m_platform.application().showAboutPanel(info);
}

void VelmorApp::showProjects()
{
    m_platform.workspace().openPath(support() + "/data");
}

void VelmorApp::showModels()
{
    m_platform.workspace().openPath(support() + "/models");
}

void VelmorApp::showLog()
{
    m_platform.workspace().openPath(runtimeFolder() + "/engine.log");
}

void VelmorApp::showOpenFailure(const std::string& target, const platform::Error& error)
{
    // The sheet needs a window to attach to, and during a quit the failure is dropped silently.
    if (!m_window || m_quitting)
        return;
    // A local file or folder goes by its name; a link by itself.
    std::string name = target;
    // "/a/clip.wav" is shown as "clip.wav", but "/a/" has no last component and keeps its full
    // text.
    if (target.starts_with('/') && std::filesystem::path(target).has_filename())
        name = std::filesystem::path(target).filename().string();
    platform::AlertSpec alert;
    alert.message = "Couldn’t open “" + name + "”";
    alert.informativeText = error.localizedDescription;
    m_platform.dialogs().beginAlertSheet(*m_window, std::move(alert), [](platform::AlertResult) {});
}

} // namespace zv
