#pragma once

#include "app/AppHarness.h"

#include <string>

namespace zv::test {

// The application on the fake platform with the editor loaded from port 48123: the main window,
// a running engine, a valid handshake and the first web view.
struct EditorHarness : AppHarness {
    static constexpr const char* kOrigin = "http://127.0.0.1:48123/";

    EditorHarness()
    {
        launch();
        writeValidHandshake(48123, "s3cret-token");
        platform.fakeLoop().advance(0.2);
        view = platform.webViews().empty() ? nullptr : platform.webViews().back();
    }

    // The page's main frame at `url` (default: the editor).
    static platform::FrameInfo mainFrame(const std::string& url = kOrigin) { return { true, url }; }
    static platform::FrameInfo subFrame(const std::string& url = kOrigin) { return { false, url }; }

    std::shared_ptr<fake::FakeWebView> view;
};

} // namespace zv::test
