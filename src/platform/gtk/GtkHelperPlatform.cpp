/*
 * Builds a platform that needs no display: the loop, processes, bundle and system facts are
 * members handed out by reference, and HTTP sessions are made on request. The accessors that would
 * need an application or a window throw instead of returning something empty.
 */
#include "platform/gtk/GtkHelperPlatform.h"

#include "platform/gtk/GtkHttpSession.h"
#include "platform/gtk/GtkMainLoop.h"
#include "platform/gtk/GtkProcesses.h"
#include "platform/posix/PlistBundle.h"
#include "platform/posix/PosixSystemInfo.h"

#include <stdexcept>

namespace zv::gtk {

namespace {

class HelperPlatform final : public platform::Platform {
public:
    explicit HelperPlatform(std::string executablePath)
        : m_processes(m_loop)
        , m_bundle(std::move(executablePath))
    {
    }

    platform::MainLoop& loop() override { return m_loop; }
    platform::Application& application() override { throw unavailable("application"); }
    platform::Dialogs& dialogs() override { throw unavailable("dialogs"); }
    platform::Workspace& workspace() override { throw unavailable("workspace"); }
    const platform::Bundle& bundle() override { return m_bundle; }
    platform::Processes& processes() override { return m_processes; }
    const platform::SystemInfo& system() override { return m_system; }
    std::shared_ptr<platform::Window> makeWindow() override { throw unavailable("windows"); }
    std::shared_ptr<platform::WebView> makeWebView(
        const platform::WebViewConfiguration&, std::weak_ptr<platform::WebViewDelegate>) override
    {
        throw unavailable("web views");
    }
    std::shared_ptr<platform::HttpSession> makeHttpSession(const platform::HttpConfiguration& configuration) override
    {
        return makeGtkHttpSession(configuration);
    }

private:
    // Returns the exception rather than throwing it, so each caller is a plain throw statement and
    // needs no return value, even where its result is a reference. For example, "web views" gives
    // "The diagnostics helper mode has no web views."
    static std::logic_error unavailable(const char* what)
    {
        return std::logic_error(std::string("The diagnostics helper mode has no ") + what + ".");
    }

    // Must stay declared before m_processes, which is constructed from it: members are built in
    // this order and destroyed in reverse.
    GtkMainLoop m_loop;
    GtkProcesses m_processes;
    posix::PlistBundle m_bundle;
    posix::PosixSystemInfo m_system;
};

} // namespace

std::unique_ptr<platform::Platform> makeGtkHelperPlatform(std::string executablePath)
{
    return std::make_unique<HelperPlatform>(std::move(executablePath));
}

} // namespace zv::gtk
