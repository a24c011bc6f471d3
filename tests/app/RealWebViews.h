#pragma once

#include "platform/gtk/NativeView.h"
#include "support/FakePlatform.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <vector>

namespace zv::test {

// Makes the fake platform's web views real ones from the GTK backend, each on screen in a window of
// its own: WebKit holds back pages that are not shown. The backend must outlive the views, and
// this object the platform's use of its factory.
class RealWebViews {
public:
    struct Options {
        int width = 800;
        int height = 600;
        bool decorated = true;
        // Called with each new view's widget before it is shown.
        std::function<void(GtkWidget*)> prepare = nullptr;
    };

    RealWebViews() = default;
    ~RealWebViews() { close(); }
    RealWebViews(const RealWebViews&) = delete;
    RealWebViews& operator=(const RealWebViews&) = delete;

    // From now on, the platform's web views come from the backend.
    void install(fake::FakePlatform& platform, platform::Platform& backend) { install(platform, backend, Options {}); }
    void install(fake::FakePlatform& platform, platform::Platform& backend, Options options)
    {
        platform.setWebViewFactory([this, &backend, options](const platform::WebViewConfiguration& configuration,
                                       std::weak_ptr<platform::WebViewDelegate> delegate) {
            auto view = backend.makeWebView(configuration, std::move(delegate));
            if (auto* real = dynamic_cast<gtk::NativeView*>(view.get())) {
                if (options.prepare)
                    options.prepare(real->nativeWidget());
                ::GtkWindow* window = GTK_WINDOW(gtk_window_new());
                gtk_window_set_decorated(window, options.decorated);
                gtk_window_set_default_size(window, options.width, options.height);
                gtk_window_set_child(window, real->nativeWidget());
                gtk_window_present(window);
                m_windows.push_back(window);
            } else {
                ADD_FAILURE() << "The backend made a web view without a widget.";
            }
            m_views.push_back(view);
            return view;
        });
    }
    // Closes the windows and lets go of the views.
    void close()
    {
        for (::GtkWindow* window : m_windows)
            gtk_window_destroy(window);
        m_windows.clear();
        m_views.clear();
    }

    const std::vector<std::shared_ptr<platform::WebView>>& views() const { return m_views; }
    // The newest view, or null before the first.
    std::shared_ptr<platform::WebView> newest() const { return m_views.empty() ? nullptr : m_views.back(); }

private:
    std::vector<std::shared_ptr<platform::WebView>> m_views;
    std::vector<::GtkWindow*> m_windows;
};

} // namespace zv::test
