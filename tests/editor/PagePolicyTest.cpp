#include "EditorFixture.h"

#include <cctype>

namespace zv::test {
namespace {

using platform::MediaCaptureType;
using platform::NavigationActionPolicy;
using platform::NavigationResponsePolicy;
using platform::NavigationType;
using platform::PermissionDecision;

std::string mixedCase(std::string text)
{
    for (std::size_t i = 0; i < text.size(); i += 2)
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    return text;
}

NavigationActionPolicy decideAction(EditorHarness& h, platform::NavigationAction action)
{
    std::optional<NavigationActionPolicy> answer;
    int answers = 0;
    h.app->decidePolicyForNavigationAction(*h.view, action, [&](NavigationActionPolicy policy) {
        answer = policy;
        ++answers;
    });
    EXPECT_EQ(answers, 1);
    return answer.value_or(NavigationActionPolicy::Allow);
}

TEST(PagePolicyTest, NavigationActionsStayInTheOriginAndOnlyLinksLeaveForTheBrowserOrMail)
{
    const std::string support = ZV_SUPPORT_ADDRESS;
    struct Case {
        std::string url;
        NavigationType type;
        bool download;
        NavigationActionPolicy policy;
        bool opened; // handed to the workspace
    };
    using enum NavigationType;
    const auto Allow = NavigationActionPolicy::Allow;
    const auto Cancel = NavigationActionPolicy::Cancel;
    const auto Download = NavigationActionPolicy::Download;
    const Case cases[] = {
        { "", LinkActivated, false, Cancel, false },
        { "http://127.0.0.1:48123/", Other, false, Allow, false },
        { "http://127.0.0.1:48123/project/7?tab=2#clip", LinkActivated, false, Allow, false },
        { "http://127.0.0.1:48123/frame", Other, false, Allow, false },
        { "http://127.0.0.1:48123/form", FormSubmitted, false, Allow, false },
        { "http://127.0.0.1:48123/", Reload, false, Allow, false },
        { "http://127.0.0.1:48123/export/1", LinkActivated, true, Download, false },
        { "https://example.com/help", LinkActivated, false, Cancel, true },
        { "http://example.com/", LinkActivated, false, Cancel, true },
        { "http://localhost:48123/", LinkActivated, false, Cancel, true },
        { "http://127.0.0.1:48124/", LinkActivated, false, Cancel, true },
        { "https://example.com/help", Other, false, Cancel, false },
        { "https://example.com/help", FormSubmitted, false, Cancel, false },
        { "https://example.com/help", FormResubmitted, false, Cancel, false },
        { "https://example.com/help", BackForward, false, Cancel, false },
        { "https://example.com/help", Reload, false, Cancel, false },
        { "HTTPS://example.com/", LinkActivated, false, Cancel, false },
        { "mailto:" + support, LinkActivated, false, Cancel, true },
        { "mailto:" + mixedCase(support) + "?subject=Export%20failed", LinkActivated, false, Cancel, true },
        { "mailto:someone@example.com", LinkActivated, false, Cancel, false },
        { "mailto:" + support + ",someone@example.com", LinkActivated, false, Cancel, false },
        { "mailto:" + support, Other, false, Cancel, false },
        { "blob:http://127.0.0.1:48123/5b7e", LinkActivated, true, Cancel, false },
        { "data:text/plain,exported", LinkActivated, true, Cancel, false },
        { "javascript:alert(1)", LinkActivated, false, Cancel, false },
        { "file:///etc/passwd", LinkActivated, false, Cancel, false },
        { "ftp://example.com/", LinkActivated, false, Cancel, false },
    };
    EditorHarness h;
    ASSERT_TRUE(h.view);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto before = h.platform.fakeWorkspace().openedUrls().size();
        platform::NavigationAction action;
        action.url = c.url;
        action.navigationType = c.type;
        action.shouldPerformDownload = c.download;
        EXPECT_EQ(decideAction(h, action), c.policy);
        const auto& opened = h.platform.fakeWorkspace().openedUrls();
        if (c.opened) {
            ASSERT_EQ(opened.size(), before + 1);
            EXPECT_EQ(opened.back(), c.url);
        } else {
            EXPECT_EQ(opened.size(), before);
        }
    }
}

TEST(PagePolicyTest, BeforeTheEngineIsReadyNoNavigationIsLocal)
{
    AppHarness h;
    fake::FakeWebView view(h.platform.fakeLoop(), {}, {});
    platform::NavigationAction action;
    action.url = "http://127.0.0.1:48123/";
    std::optional<NavigationActionPolicy> answer;
    h.app->decidePolicyForNavigationAction(view, action, [&](NavigationActionPolicy policy) { answer = policy; });
    EXPECT_EQ(answer, NavigationActionPolicy::Cancel);
    EXPECT_FALSE(h.app->isLocal("http://127.0.0.1:48123/"));
}

TEST(PagePolicyTest, ResponsesBecomeDownloadsForAttachmentsOrTypesThePageCannotShow)
{
    struct Case {
        std::optional<std::string> disposition;
        bool canShow;
        NavigationResponsePolicy policy;
    };
    const Case cases[] = {
        { std::nullopt, true, NavigationResponsePolicy::Allow },
        { std::nullopt, false, NavigationResponsePolicy::Download },
        { "inline", true, NavigationResponsePolicy::Allow },
        { "inline", false, NavigationResponsePolicy::Download },
        { "attachment; filename=\"dub.mp4\"", true, NavigationResponsePolicy::Download },
        { "ATTACHMENT", true, NavigationResponsePolicy::Download },
        { "inline; note=AttachMent", true, NavigationResponsePolicy::Download },
        { "", true, NavigationResponsePolicy::Allow },
    };
    EditorHarness h;
    ASSERT_TRUE(h.view);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disposition.value_or("(none)"));
        platform::NavigationResponse response;
        response.url = "http://127.0.0.1:48123/export";
        response.contentDisposition = c.disposition;
        response.canShowMimeType = c.canShow;
        std::vector<NavigationResponsePolicy> answers;
        h.app->decidePolicyForNavigationResponse(
            *h.view, response, [&](NavigationResponsePolicy policy) { answers.push_back(policy); });
        EXPECT_EQ(answers, std::vector<NavigationResponsePolicy> { c.policy });
    }
}

TEST(PagePolicyTest, OnlyTheEditorsMainFrameMayAskTheUserForTheMicrophone)
{
    struct Case {
        const char* name;
        std::optional<std::string> pageUrl; // none: the view reports an empty URL
        bool mainFrame;
        std::string origin;
        MediaCaptureType type;
        PermissionDecision decision;
    };
    using enum MediaCaptureType;
    const auto Prompt = PermissionDecision::Prompt;
    const auto Deny = PermissionDecision::Deny;
    const std::string page = "http://127.0.0.1:48123/?launch=X#token=t";
    const std::string origin = "http://127.0.0.1:48123/";
    const Case cases[] = {
        { "microphone from the editor", page, true, origin, Microphone, Prompt },
        { "page without a URL", std::nullopt, true, origin, Microphone, Deny },
        { "page on another origin", "http://localhost:48123/", true, "http://localhost:48123/", Microphone, Deny },
        { "sub-frame", page, false, origin, Microphone, Deny },
        { "requester on another host", page, true, "http://localhost:48123/", Microphone, Deny },
        { "requester without a port", page, true, "http://127.0.0.1/", Microphone, Deny },
        { "requester on another port", page, true, "http://127.0.0.1:1/", Microphone, Deny },
        { "requester with another scheme", page, true, "https://127.0.0.1:48123/", Microphone, Deny },
        { "unreadable requester", page, true, "", Microphone, Deny },
        { "camera", page, true, origin, Camera, Deny },
        { "camera and microphone", page, true, origin, CameraAndMicrophone, Deny },
    };
    EditorHarness h;
    ASSERT_TRUE(h.view);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pageUrl)
            h.view->setUrl(*c.pageUrl);
        else
            h.view->setUrl("");
        platform::MediaCaptureRequest request;
        request.origin = c.origin;
        request.frame = { c.mainFrame, c.pageUrl.value_or("") };
        request.type = c.type;
        std::vector<PermissionDecision> answers;
        h.app->requestMediaCapturePermission(
            *h.view, request, [&](PermissionDecision decision) { answers.push_back(decision); });
        EXPECT_EQ(answers, std::vector<PermissionDecision> { c.decision });
    }
}

TEST(PagePolicyTest, FileInputOpensAFilesOnlySheetWithThePagesMultipleSelection)
{
    EditorHarness h;
    ASSERT_TRUE(h.view);
    auto& dialogs = h.platform.fakeDialogs();
    struct Case {
        bool multiple;
        bool directories;
        std::optional<std::vector<std::string>> chosen;
    };
    const Case cases[] = {
        { true, true, std::vector<std::string> { "/home/u/a.wav", "/home/u/b.wav" } },
        { false, false, std::vector<std::string> { "/home/u/a.wav" } },
        { false, true, std::nullopt },
    };
    for (const auto& c : cases) {
        dialogs.queueOpenPanelResult(c.chosen);
        std::vector<std::optional<std::vector<std::string>>> answers;
        h.app->runOpenPanel(*h.view, { c.multiple, c.directories }, EditorHarness::subFrame(),
            [&](std::optional<std::vector<std::string>> files) { answers.push_back(files); });
        h.platform.fakeLoop().runUntilIdle();
        auto panel = dialogs.openPanelsShown().back();
        EXPECT_TRUE(panel.canChooseFiles);
        EXPECT_FALSE(panel.canChooseDirectories);
        EXPECT_EQ(panel.allowsMultipleSelection, c.multiple);
        EXPECT_EQ(panel.window, h.window().get());
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers.front(), c.chosen);
    }
}

TEST(PagePolicyTest, ConfirmIsTrueOnlyForContinueAndAlertCompletesWhenTheSheetEnds)
{
    EditorHarness h;
    ASSERT_TRUE(h.view);
    auto& dialogs = h.platform.fakeDialogs();
    for (auto [response, confirmed] :
        { std::pair { platform::kAlertFirstButton, true }, std::pair { platform::kAlertSecondButton, false } }) {
        std::vector<bool> answers;
        h.app->runJavaScriptConfirmPanel(
            *h.view, "Delete the clip?", EditorHarness::mainFrame(), [&](bool yes) { answers.push_back(yes); });
        h.platform.fakeLoop().runUntilIdle();
        EXPECT_TRUE(answers.empty());
        ASSERT_EQ(dialogs.pendingSheets().size(), 1u);
        dialogs.answerPendingSheet(response);
        h.platform.fakeLoop().runUntilIdle();
        EXPECT_EQ(answers, std::vector<bool> { confirmed });
        auto shown = dialogs.alertsShown().back();
        EXPECT_TRUE(shown.sheet);
        EXPECT_EQ(shown.window, h.window().get());
        EXPECT_EQ(shown.message, "Delete the clip?");
        EXPECT_EQ(shown.informativeText, "");
        EXPECT_EQ(shown.buttons, (std::vector<std::string> { "Continue", "Cancel" }));
    }

    int completions = 0;
    h.app->runJavaScriptAlertPanel(*h.view, "Saved.", EditorHarness::subFrame(), [&] { ++completions; });
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(completions, 0);
    dialogs.answerPendingSheet(platform::kAlertFirstButton);
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(completions, 1);
    auto shown = dialogs.alertsShown().back();
    EXPECT_TRUE(shown.sheet);
    EXPECT_EQ(shown.message, "Saved.");
    EXPECT_EQ(shown.informativeText, "");
    EXPECT_TRUE(shown.buttons.empty());
}

} // namespace
} // namespace zv::test
