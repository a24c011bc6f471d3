/*
 * Lets tests built on the fake platform drive real WebKit pages and see how the application
 * answered their navigations. A factory installed on the fake platform passes each request for a
 * web view to the GTK backend, with a recording delegate put between the view and the
 * application's own delegate. Calls from the page go through the recorder to the application, and
 * navigation answers come back through it into one list shared by all the views. Views, windows
 * and recorders are held until close(), which the destructor also runs; the list of decisions
 * outlasts close().
 */
#pragma once

#include "platform/gtk/NativeView.h"
#include "support/FakePlatform.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::test {

// One navigation the application decided: where it went, what WebKit said it was, and the answer.
struct NavigationDecision {
    std::string url;
    platform::NavigationType type = platform::NavigationType::Other;
    // The delegate's answer; an entry is written only once there is one, so the default never
    // stands for a pending decision.
    platform::NavigationActionPolicy policy = platform::NavigationActionPolicy::Cancel;
};

// Stands between a web view and its delegate: forwards everything, and writes down each navigation
// decision as the delegate gives it.
class DecisionRecordingDelegate final : public platform::WebViewDelegate {
public:
    // The application's delegate is held weakly, so recording does not prolong its life. The list
    // is shared with the other recorders and with the object that reads it.
    DecisionRecordingDelegate(
        std::weak_ptr<platform::WebViewDelegate> delegate, std::shared_ptr<std::vector<NavigationDecision>> decisions)
        : m_delegate(std::move(delegate))
        , m_decisions(std::move(decisions))
    {
    }

    void decidePolicyForNavigationAction(platform::WebView& view, const platform::NavigationAction& action,
        std::function<void(platform::NavigationActionPolicy)> decision) override
    {
        // Locked for the length of the call, so the delegate cannot go away in the middle of it.
        // With the delegate gone the navigation is cancelled and nothing is recorded, since nobody
        // decided it.
        auto delegate = m_delegate.lock();
        if (!delegate)
            return decision(platform::NavigationActionPolicy::Cancel);
        // The delegate may answer after this call has returned, so the wrapper owns what it needs:
        // a copy of the action, the callback, and a share of the list instead of a pointer to this
        // recorder.
        delegate->decidePolicyForNavigationAction(view, action,
            [decisions = m_decisions, action, decision = std::move(decision)](platform::NavigationActionPolicy policy) {
                // Written down before the answer is passed on, so whatever the answer sets off
                // already finds it in the list. Entries are therefore in the order of the answers:
                // if A is asked before B but B is answered first, B comes first.
                decisions->push_back({ action.url, action.navigationType, policy });
                decision(policy);
            });
    }
    void decidePolicyForNavigationResponse(platform::WebView& view, const platform::NavigationResponse& response,
        std::function<void(platform::NavigationResponsePolicy)> decision) override
    {
        // Responses are passed on unrecorded; the callback moves to the delegate, which answers
        // WebKit directly.
        if (auto delegate = m_delegate.lock())
            delegate->decidePolicyForNavigationResponse(view, response, std::move(decision));
    }
    void requestMediaCapturePermission(platform::WebView& view, const platform::MediaCaptureRequest& request,
        std::function<void(platform::PermissionDecision)> decision) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->requestMediaCapturePermission(view, request, std::move(decision));
    }
    void runOpenPanel(platform::WebView& view, const platform::OpenPanelParameters& parameters,
        const platform::FrameInfo& frame,
        std::function<void(std::optional<std::vector<std::string>>)> completion) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->runOpenPanel(view, parameters, frame, std::move(completion));
    }
    void runJavaScriptConfirmPanel(platform::WebView& view, const std::string& message,
        const platform::FrameInfo& frame, std::function<void(bool)> completion) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->runJavaScriptConfirmPanel(view, message, frame, std::move(completion));
    }
    void runJavaScriptAlertPanel(platform::WebView& view, const std::string& message, const platform::FrameInfo& frame,
        std::function<void()> completion) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->runJavaScriptAlertPanel(view, message, frame, std::move(completion));
    }
    // A plain notice without an answer, so with the delegate gone it is simply dropped.
    void didFinishNavigation(platform::WebView& view) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->didFinishNavigation(view);
    }
    void didFailProvisionalNavigation(platform::WebView& view, const platform::Error& error) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->didFailProvisionalNavigation(view, error);
    }
    void webContentProcessDidTerminate(platform::WebView& view) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->webContentProcessDidTerminate(view);
    }
    void didReceiveScriptMessage(const platform::ScriptMessage& message) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->didReceiveScriptMessage(message);
    }
    void didReceiveScriptMessageWithReply(const platform::ScriptMessage& message, platform::ReplyHandler reply) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->didReceiveScriptMessageWithReply(message, std::move(reply));
    }
    // The shared pointer is moved along, so the recorder keeps no hold on the download.
    void navigationDidBecomeDownload(platform::WebView& view, std::shared_ptr<platform::Download> download) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->navigationDidBecomeDownload(view, std::move(download));
    }
    void decideDownloadDestination(platform::Download& download, const std::string& suggestedFilename,
        std::function<void(std::optional<std::string>)> completion) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->decideDownloadDestination(download, suggestedFilename, std::move(completion));
    }
    void downloadDidFinish(platform::Download& download) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->downloadDidFinish(download);
    }
    void downloadDidFail(platform::Download& download, const platform::Error& error) override
    {
        if (auto delegate = m_delegate.lock())
            delegate->downloadDidFail(download, error);
    }

private:
    std::weak_ptr<platform::WebViewDelegate> m_delegate;
    std::shared_ptr<std::vector<NavigationDecision>> m_decisions;
};

// Makes the fake platform's web views real ones from the GTK backend, each on screen in a window of
// its own: WebKit holds back pages that are not shown. The backend must outlive the views, and
// this object the platform's use of its factory.
class RealWebViews {
public:
    struct Options {
        int width = 800;
        int height = 600;
        // False leaves out the title bar and borders that GTK would otherwise give the window.
        bool decorated = true;
        // Called with each new view's widget before it is shown.
        std::function<void(GtkWidget*)> prepare = nullptr;
    };

    RealWebViews() = default;
    ~RealWebViews() { close(); }
    // The installed factory points at this object, and a copy would destroy the same windows a
    // second time.
    RealWebViews(const RealWebViews&) = delete;
    RealWebViews& operator=(const RealWebViews&) = delete;

    // From now on, the platform's web views come from the backend.
    void install(fake::FakePlatform& platform, platform::Platform& backend) { install(platform, backend, Options {}); }
    void install(fake::FakePlatform& platform, platform::Platform& backend, Options options)
    {
        // Options are copied into the factory because it runs later, once for each view; the
        // backend and this object are captured by address.
        platform.setWebViewFactory([this, &backend, options](const platform::WebViewConfiguration& configuration,
                                       std::weak_ptr<platform::WebViewDelegate> delegate) {
            auto recorder = std::make_shared<DecisionRecordingDelegate>(std::move(delegate), m_decisions);
            // Kept here so that the recorder stays alive until close() without relying on the
            // backend to own it.
            m_recorders.push_back(recorder);
            auto view = backend.makeWebView(configuration, recorder);
            // Only the GTK type exposes a widget, which is needed to put the view in a window.
            if (auto* real = dynamic_cast<gtk::NativeView*>(view.get())) {
                if (options.prepare)
                    options.prepare(real->nativeWidget());
                ::GtkWindow* window = GTK_WINDOW(gtk_window_new());
                gtk_window_set_decorated(window, options.decorated);
                gtk_window_set_default_size(window, options.width, options.height);
                // The window takes the widget as its child before it is presented, so the page is
                // on screen from the window's first showing.
                gtk_window_set_child(window, real->nativeWidget());
                gtk_window_present(window);
                // GTK owns a toplevel window until it is destroyed, so the plain pointer is
                // enough, but close() has to destroy it.
                m_windows.push_back(window);
            } else {
                // Marks the test as failed without stopping it: the view is still kept and
                // returned, only without a window.
                ADD_FAILURE() << "The backend made a web view without a widget.";
            }
            m_views.push_back(view);
            return view;
        });
    }
    // Closes the windows and lets go of the views.
    void close()
    {
        // Windows go first, while the views they show are still held here; the recorders go last,
        // so they are still there for calls made as the views are let go. Emptying the lists makes
        // a second close(), such as the destructor's after an explicit one, do nothing.
        for (::GtkWindow* window : m_windows)
            gtk_window_destroy(window);
        m_windows.clear();
        m_views.clear();
        m_recorders.clear();
    }

    // Every navigation decision of every view, in the order given.
    const std::vector<NavigationDecision>& decisions() const { return *m_decisions; }

    // Oldest first, and empty again after close(). A view without a widget is listed too, so
    // positions need not match those of the windows.
    const std::vector<std::shared_ptr<platform::WebView>>& views() const { return m_views; }
    // The newest view, or null before the first.
    std::shared_ptr<platform::WebView> newest() const { return m_views.empty() ? nullptr : m_views.back(); }

private:
    std::vector<std::shared_ptr<platform::WebView>> m_views;
    std::vector<::GtkWindow*> m_windows;
    std::vector<std::shared_ptr<DecisionRecordingDelegate>> m_recorders;
    // Made at once, so decisions() is valid before install(). Recorders and unanswered navigations
    // share it, so a late answer still has a list to write to after this object is gone.
    std::shared_ptr<std::vector<NavigationDecision>> m_decisions = std::make_shared<std::vector<NavigationDecision>>();
};

} // namespace zv::test
