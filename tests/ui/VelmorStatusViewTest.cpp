/*
 * Checks the scenes that VelmorStatusView builds for its waiting and failure screens: the order of
 * the stack, the exact measures and colours, and the button actions. The fixture writes a tiny
 * logo into a temporary folder, and the tests read the finished scene as plain data, mostly
 * through elementAt(), without drawing anything. The last test hands scenes to a FakeWindow to see
 * one screen take the place of another.
 */
#include "ui/VelmorStatusView.h"
#include "support/FakeWindow.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

using zv::VelmorStatusView;
using zv::platform::Color;
using zv::platform::Size;
using Scene = zv::platform::StatusScene;

namespace {

// A white 1×1 RGBA PNG.
constexpr unsigned char kTinyPng[] = { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
    0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4,
    0x89, 0x00, 0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0x0f, 0x04, 0x00, 0x09, 0xfb, 0x03,
    0xfd, 0xfb, 0x5e, 0x6b, 0x2b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82 };

// Bar heights from left to right, the same read either way. Each bar is centred in an indicator 52
// high, so the bar of 12 starts at y = 20 and the bar of 48 at y = 2.
const double kHeights[] = { 12, 22, 35, 48, 35, 22, 12 };

// Gives each test a folder of its own, removed with everything in it afterwards, so files written
// by one test cannot reach another.
class VelmorStatusViewTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zv-status-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so the pattern must be writable and
        // names the real folder only after this call. The assertion leaves SetUp() before the
        // folder is used if creation fails.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        // The explicit length matters: the image contains zero bytes, and a string built from the
        // pointer alone would end at the first one. write() also needs m_folder to be set already.
        m_logo = write("zorvanti-logo.png", std::string(reinterpret_cast<const char*>(kTinyPng), sizeof kTinyPng));
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::string write(const std::string& name, const std::string& bytes)
    {
        auto path = (m_folder / name).string();
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before a caller uses the path.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::filesystem::path m_folder;
    std::string m_logo;
};

// Returns the element at an index as the expected kind. A wrong index or kind is recorded as a
// failure and yields a default-made T, so the caller's checks go on without a null or out-of-range
// access. Otherwise the reference points into the scene, which must outlive it.
template <typename T> const T& elementAt(const Scene& scene, std::size_t index)
{
    static const T empty {};
    if (index >= scene.stack.size()) {
        ADD_FAILURE() << "the stack has only " << scene.stack.size() << " items";
        return empty;
    }
    const T* element = std::get_if<T>(&scene.stack[index].element);
    if (!element) {
        ADD_FAILURE() << "item " << index << " has another kind (index " << scene.stack[index].element.index() << ")";
        return empty;
    }
    return *element;
}

bool hasIndicator(const Scene& scene)
{
    for (const auto& item : scene.stack) {
        if (std::holds_alternative<Scene::Indicator>(item.element))
            return true;
    }
    return false;
}

} // namespace

TEST_F(VelmorStatusViewTest, WaitingScreenShowsLogoAnimatedBarsTitleAndDetail)
{
    // The two flags select the failure screen and reduced motion; both are off here.
    VelmorStatusView view("Starting Zorvanti…", "This can take a minute.", m_logo, false, false);
    const auto& scene = view.scene();

    EXPECT_EQ(scene.background, (Color { 16.0 / 255, 17.0 / 255, 19.0 / 255, 1 }));
    EXPECT_EQ(scene.glow.accent, (Color { 0.58, 0.43, 1.0, 1 }));
    EXPECT_DOUBLE_EQ(scene.glow.centreOpacity, 0.16);
    EXPECT_DOUBLE_EQ(scene.glow.edgeOpacity, 0);
    EXPECT_EQ(scene.glow.size, (Size { 760, 560 }));
    EXPECT_DOUBLE_EQ(scene.spacing, 14);
    EXPECT_DOUBLE_EQ(scene.width, 440);
    // Must stop the test on failure, because the spacing checks below index the stack directly.
    ASSERT_EQ(scene.stack.size(), 4u);

    const auto& logo = elementAt<Scene::Logo>(scene, 0);
    EXPECT_EQ(logo.path, m_logo);
    EXPECT_EQ(logo.size, (Size { 212, 27 }));
    EXPECT_TRUE(logo.templateTint);
    EXPECT_EQ(logo.tint, (Color { 1, 1, 1, 1 }));
    EXPECT_EQ(logo.accessibilityLabel, "ZORVANTI™");
    EXPECT_EQ(scene.stack[0].spacingAfter, 35);

    const auto& indicator = elementAt<Scene::Indicator>(scene, 1);
    EXPECT_EQ(indicator.size, (Size { 116, 52 }));
    EXPECT_EQ(indicator.accessibilityLabel, "Activity");
    EXPECT_EQ(scene.stack[1].spacingAfter, 28);
    ASSERT_EQ(indicator.bars.size(), 7u);
    // The durations repeat every three bars, 0.65 + 0.15 × (i mod 3): bar 4 gives 0.65 + 0.15 × 1
    // = 0.80.
    const double durations[] = { 0.65, 0.80, 0.95, 0.65, 0.80, 0.95, 0.65 };
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(testing::Message() << "bar " << i);
        const auto& bar = indicator.bars[i];
        // Bars are 5 wide and start 13 apart, which leaves gaps of 8; bar 3 starts at 13 × 3 + 15
        // = 54.
        EXPECT_DOUBLE_EQ(bar.x, 13.0 * static_cast<double>(i) + 15);
        EXPECT_DOUBLE_EQ(bar.y, (52 - kHeights[i]) / 2);
        EXPECT_DOUBLE_EQ(bar.width, 5);
        EXPECT_DOUBLE_EQ(bar.height, kHeights[i]);
        EXPECT_DOUBLE_EQ(bar.cornerRadius, 2.5);
        EXPECT_EQ(bar.color, (Color { 0.7, 0.63, 1.0, 1 }));
        // Ends the test if there is no wave, since the lines below dereference it.
        ASSERT_TRUE(bar.wave.has_value());
        EXPECT_DOUBLE_EQ(bar.wave->from, 0.35);
        EXPECT_DOUBLE_EQ(bar.wave->to, 1);
        // A tolerance is used for the duration and offset because sums and products of decimal
        // fractions may differ in their last bits.
        EXPECT_NEAR(bar.wave->duration, durations[i], 1e-9);
        EXPECT_NEAR(bar.wave->beginOffset, 0.1 * static_cast<double>(i), 1e-9);
        EXPECT_TRUE(bar.wave->autoreverses);
        EXPECT_TRUE(bar.wave->repeatsForever);
        EXPECT_TRUE(bar.wave->easeInEaseOut);
    }
    // The last bar starts at 13 × 6 + 15 = 93 and ends at 98, so the row leaves 15 free on the
    // left and 18 on the right of the width of 116.
    EXPECT_DOUBLE_EQ(indicator.bars.front().x, 15);
    EXPECT_DOUBLE_EQ(indicator.bars.back().x + indicator.bars.back().width, 98);

    const auto& title = elementAt<Scene::Label>(scene, 2);
    EXPECT_EQ(title.text, "Starting Zorvanti…");
    EXPECT_DOUBLE_EQ(title.fontSize, 23);
    EXPECT_EQ(title.weight, Scene::Weight::Medium);
    EXPECT_EQ(title.color, (Color { 1, 1, 1, 1 }));
    EXPECT_TRUE(title.wraps);
    EXPECT_TRUE(title.centred);
    EXPECT_FALSE(scene.stack[2].spacingAfter.has_value());

    const auto& detail = elementAt<Scene::Label>(scene, 3);
    EXPECT_EQ(detail.text, "This can take a minute.");
    EXPECT_DOUBLE_EQ(detail.fontSize, 13);
    EXPECT_EQ(detail.weight, Scene::Weight::Regular);
    EXPECT_EQ(detail.color, (Color { 0.62, 0.62, 0.62, 1 }));
    EXPECT_TRUE(detail.wraps);
    EXPECT_TRUE(detail.centred);
}

TEST_F(VelmorStatusViewTest, FailureScreenShowsButtonsInOrderAndNoBars)
{
    VelmorStatusView view("The engine stopped", "It ended unexpectedly.", m_logo, true, false);
    std::vector<std::string> pressed;
    // Buttons are added after construction and are expected below the detail text, in the order of
    // these calls.
    view.addAction("Try Again", [&] { pressed.push_back("retry"); });
    view.addAction("Open Engine Log", [&] { pressed.push_back("log"); });
    const auto& scene = view.scene();

    ASSERT_EQ(scene.stack.size(), 5u);
    EXPECT_EQ(elementAt<Scene::Logo>(scene, 0).path, m_logo);
    EXPECT_EQ(scene.stack[0].spacingAfter, 35) << "the title follows the logo after 35 points";
    EXPECT_EQ(elementAt<Scene::Label>(scene, 1).text, "The engine stopped");
    EXPECT_EQ(elementAt<Scene::Label>(scene, 2).text, "It ended unexpectedly.");
    EXPECT_EQ(elementAt<Scene::Button>(scene, 3).title, "Try Again");
    EXPECT_EQ(elementAt<Scene::Button>(scene, 4).title, "Open Engine Log");
    EXPECT_FALSE(scene.stack[3].spacingAfter.has_value());
    EXPECT_FALSE(hasIndicator(scene));

    // The buttons are run in reverse order, so the expected log, then retry, shows that each one
    // carries its own action.
    elementAt<Scene::Button>(scene, 4).action();
    elementAt<Scene::Button>(scene, 3).action();
    EXPECT_EQ(pressed, (std::vector<std::string> { "log", "retry" }));
}

TEST_F(VelmorStatusViewTest, ReduceMotionDrawsStillBarsAtFullHeight)
{
    VelmorStatusView view("Starting", "", m_logo, false, true);
    // The logo takes index 0, so the bars are at 1 even with an empty detail text.
    const auto& indicator = elementAt<Scene::Indicator>(view.scene(), 1);
    ASSERT_EQ(indicator.bars.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(testing::Message() << "bar " << i);
        EXPECT_DOUBLE_EQ(indicator.bars[i].height, kHeights[i]);
        EXPECT_DOUBLE_EQ(indicator.bars[i].y, (52 - kHeights[i]) / 2);
        EXPECT_FALSE(indicator.bars[i].wave.has_value());
    }
}

// An unusable logo must not leave a gap or an empty item: the rest of the stack moves up by one,
// on both kinds of screen.
TEST_F(VelmorStatusViewTest, LogoThatIsMissingOrNotAnImageIsLeftOut)
{
    struct Case {
        const char* name;
        std::optional<std::string> path;
    };
    std::string pngWithoutSize(reinterpret_cast<const char*>(kTinyPng), sizeof kTinyPng);
    // Only this copy is changed; the constant and the logo written by SetUp() stay as they are.
    pngWithoutSize[19] = 0; // width 0
    const Case cases[] = {
        { "no resource folder", std::nullopt },
        { "missing file", (m_folder / "absent.png").string() },
        { "a folder", m_folder.string() },
        { "empty file", write("empty.png", "") },
        { "text file", write("text.png", "not an image at all, just words\n") },
        { "png of no size", write("zero.png", pngWithoutSize) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool error : { false, true }) {
            SCOPED_TRACE(error ? "failure screen" : "waiting screen");
            VelmorStatusView view("Title", "Detail", c.path, error, false);
            const auto& scene = view.scene();
            // Without a logo, the failure screen has a title and a detail, and the waiting screen
            // has the bars before them.
            ASSERT_EQ(scene.stack.size(), error ? 2u : 3u);
            if (error)
                EXPECT_EQ(elementAt<Scene::Label>(scene, 0).text, "Title");
            else
                EXPECT_EQ(elementAt<Scene::Indicator>(scene, 0).bars.size(), 7u);
        }
    }
}

TEST_F(VelmorStatusViewTest, SecondScreenReplacesTheFirstInTheWindow)
{
    zv::fake::FakeWindow window;
    int retries = 0;
    VelmorStatusView failure("Failed", "Detail", m_logo, true, false);
    failure.addAction("Try Again", [&] { ++retries; });
    window.showStatus(failure.scene());
    window.pressButton("Try Again");
    EXPECT_EQ(retries, 1);

    // The view is a temporary that ends with this statement; the window keeps a scene of its own,
    // so the checks below can still read it.
    window.showStatus(VelmorStatusView("Starting", "Detail", m_logo, false, false).scene());

    ASSERT_NE(window.status(), nullptr);
    EXPECT_EQ(window.contentChanges(), 2);
    // The title is at 2 here because the logo and the bars come first.
    EXPECT_EQ(elementAt<Scene::Label>(*window.status(), 2).text, "Starting");
    EXPECT_TRUE(hasIndicator(*window.status()));
    // The macro catches the failure that pressButton() records and passes only if its text
    // contains this fragment. It shows that the first screen's button is gone, and the count below
    // that its action did not run again.
    EXPECT_NONFATAL_FAILURE(window.pressButton("Try Again"), "no button \"Try Again\"");
    EXPECT_EQ(retries, 1);
}
