#include "GtkPlatform.h"

#include "GtkDialogs.h"
#include "GtkHttpSession.h"
#include "GtkMainLoop.h"
#include "GtkPlatformApplication.h"
#include "GtkPlatformWindow.h"
#include "GtkProcesses.h"
#include "GtkUpdateWindow.h"
#include "GtkWebView.h"
#include "GtkWorkspace.h"
#include "platform/posix/PlistBundle.h"
#include "platform/posix/PosixSystemInfo.h"

#include <gtk/gtk.h>

namespace zv::gtk {

namespace {

// WebKitGTK has no prompt of its own for media capture: a request the application answers with
// "prompt" is put to the user in this sheet. Only the microphone is ever put to the user.
platform::AlertSpec microphoneQuestion(const std::string& origin)
{
    std::string place = origin;
    if (auto scheme = place.find("://"); scheme != std::string::npos)
        place.erase(0, scheme + 3);
    if (!place.empty() && place.back() == '/')
        place.pop_back();
    platform::AlertSpec spec;
    spec.message = "Allow “" + place + "” to use your microphone?";
    // The first button, which Return answers, is the one that gives nothing away.
    spec.buttons = { "Don’t Allow", "Allow" };
    return spec;
}

class GtkPlatform final : public platform::Platform {
public:
    GtkPlatform(std::string applicationId, std::string executablePath)
        : m_application(std::move(applicationId), m_loop)
        , m_dialogs(m_loop, m_application)
        , m_bundle(std::move(executablePath))
        , m_processes(m_loop)
    {
        // Like every folder the application makes in the user's folders, this one is listed in the
        // bundle's app-folders.json, so that deleting all app data removes it.
        char* folder = g_build_filename(g_get_user_state_dir(), "zorvanti", nullptr);
        m_stateDirectory = folder;
        g_free(folder);
    }

    // Platform overrides.
    platform::MainLoop& loop() override { return m_loop; }
    platform::Application& application() override { return m_application; }
    platform::Dialogs& dialogs() override { return m_dialogs; }
    platform::Workspace& workspace() override { return m_workspace; }
    const platform::Bundle& bundle() override { return m_bundle; }
    platform::Processes& processes() override { return m_processes; }
    const platform::SystemInfo& system() override { return m_system; }

    std::shared_ptr<platform::Window> makeWindow() override
    {
        return std::make_shared<GtkPlatformWindow>(m_application.gtkApplication(), m_stateDirectory);
    }
    std::shared_ptr<platform::UpdateWindow> makeUpdateWindow() override
    {
        return makeGtkUpdateWindow(m_application.gtkApplication());
    }
    std::shared_ptr<platform::WebView> makeWebView(
        const platform::WebViewConfiguration& configuration, std::weak_ptr<platform::WebViewDelegate> delegate) override
    {
        auto view = GtkWebView::create(configuration, std::move(delegate));
        std::weak_ptr<GtkWebView> weakView = view;
        view->setMediaCapturePrompt([this, weakView](const std::string& origin, platform::MediaCaptureType type,
                                        std::function<void(bool)> answer) {
            auto shown = weakView.lock();
            if (!shown || type != platform::MediaCaptureType::Microphone) {
                answer(false);
                return;
            }
            // A sheet on the window the view sits in.
            ::GtkWindow* parent = nullptr;
            if (GtkRoot* root = gtk_widget_get_root(shown->nativeWidget()); root && GTK_IS_WINDOW(root))
                parent = GTK_WINDOW(root);
            m_dialogs.beginAlertSheetOn(parent, microphoneQuestion(origin),
                [answer](platform::AlertResult result) { answer(result.response == platform::kAlertSecondButton); });
        });
        return view;
    }
    std::shared_ptr<platform::HttpSession> makeHttpSession(const platform::HttpConfiguration& configuration) override
    {
        return makeGtkHttpSession(configuration);
    }

private:
    GtkMainLoop m_loop;
    GtkPlatformApplication m_application;
    GtkDialogs m_dialogs;
    GtkWorkspace m_workspace;
    posix::PlistBundle m_bundle;
    GtkProcesses m_processes;
    posix::PosixSystemInfo m_system;
    std::string m_stateDirectory;
};

} // namespace

std::unique_ptr<platform::Platform> makeGtkPlatform(std::string applicationId, std::string executablePath)
{
    return std::make_unique<GtkPlatform>(std::move(applicationId), std::move(executablePath));
}

} // namespace zv::gtk
