/*
 * Builds the status screen as a plain scene description that the window draws. The constructor
 * fills the stack from top to bottom: logo if usable, moving bars unless it is an error, then the
 * two texts. Buttons come through addAction() afterwards and so stand below the texts. No drawing
 * or animation runs here; the scene only carries sizes, colours and timings.
 */
#include "ui/VelmorStatusView.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string_view>
#include <utility>

namespace zv {

namespace {

using Scene = platform::StatusScene;

constexpr platform::Color kBackground { 16.0 / 255, 17.0 / 255, 19.0 / 255, 1 };
constexpr platform::Color kAccent { 0.58, 0.43, 1.0, 1 };
constexpr platform::Color kBarColor { 0.7, 0.63, 1.0, 1 };
constexpr platform::Color kWhite { 1, 1, 1, 1 };
constexpr platform::Color kDetailColor { 0.62, 0.62, 0.62, 1 };

constexpr double kGlowOpacity = 0.16;
constexpr platform::Size kGlowSize { 760, 560 };
constexpr double kStackSpacing = 14;
constexpr double kStackWidth = 440;

constexpr platform::Size kLogoSize { 212, 27 };
constexpr double kSpacingAfterLogo = 35;
constexpr const char* kLogoLabel = "ZORVANTI™";

constexpr platform::Size kIndicatorSize { 116, 52 };
constexpr double kSpacingAfterIndicator = 28;
// Symmetric around the tallest bar; the 48 must stay within the indicator's height of 52. A change
// in the number of bars also needs a new width or inset.
constexpr std::array<double, 7> kBarHeights { 12, 22, 35, 48, 35, 22, 12 };
constexpr double kBarWidth = 5;
constexpr double kBarPitch = 13;
constexpr double kBarInset = 15;
// Half the bar width, which makes the ends fully round.
constexpr double kBarRadius = 2.5;

// Whether the file starts like an image the window can draw (PNG with a non-empty size, JPEG,
// GIF, TIFF, WebP). Reads only the first bytes: the logo is small and decoded by the window.
bool looksLikeImage(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    // 24 bytes reach just to the end of a PNG's height field. Zero-filled, so that a file cut off
    // inside its size fields does not yield stray values.
    std::array<unsigned char, 24> head {};
    file.read(reinterpret_cast<char*>(head.data()), head.size());
    // A file shorter than 24 bytes fails the stream but still counts what was read; startsWith()
    // relies on this length to avoid matching bytes that were never there.
    const auto length = static_cast<std::size_t>(file.gcount());
    auto startsWith = [&](std::string_view magic, std::size_t offset = 0) {
        if (length < offset + magic.size())
            return false;
        for (std::size_t i = 0; i < magic.size(); ++i) {
            if (head[offset + i] != static_cast<unsigned char>(magic[i]))
                return false;
        }
        return true;
    };
    auto bigEndian32 = [&](std::size_t offset) {
        // Each byte is widened before the shift: as a promoted int, a high byte of 128 or more
        // would shift into the sign bit.
        return std::uint32_t(head[offset]) << 24 | std::uint32_t(head[offset + 1]) << 16
            | std::uint32_t(head[offset + 2]) << 8 | std::uint32_t(head[offset + 3]);
    };

    using namespace std::string_view_literals;
    // After the 8-byte signature and a 4-byte chunk length comes the name "IHDR" at 12, then the
    // width at 16 and the height at 20. A PNG that fails here is refused without trying the other
    // formats.
    if (startsWith("\x89PNG\r\n\x1a\n"sv))
        return startsWith("IHDR"sv, 12) && bigEndian32(16) > 0 && bigEndian32(20) > 0;
    // The `sv` suffix keeps the zero byte in the two TIFF marks; a plain C string would lose it,
    // and the part after it. In WebP, bytes 4 to 7 hold a size and are skipped.
    return startsWith("\xff\xd8\xff"sv) || startsWith("GIF87a"sv) || startsWith("GIF89a"sv) || startsWith("II*\0"sv)
        || startsWith("MM\0*"sv) || (startsWith("RIFF"sv) && startsWith("WEBP"sv, 8));
}

Scene::Indicator makeIndicator(bool reduceMotion)
{
    Scene::Indicator indicator;
    indicator.size = kIndicatorSize;
    indicator.accessibilityLabel = "Activity";
    for (std::size_t i = 0; i < kBarHeights.size(); ++i) {
        const double height = kBarHeights[i];
        Scene::Bar bar;
        // The bars start at 15, 28 and so on up to 93; the last one ends at 98 of 116.
        bar.x = kBarPitch * static_cast<double>(i) + kBarInset;
        // Centres each bar vertically: height 12 starts at 20, height 48 at 2.
        bar.y = (kIndicatorSize.height - height) / 2;
        bar.width = kBarWidth;
        bar.height = height;
        bar.cornerRadius = kBarRadius;
        bar.color = kBarColor;
        if (!reduceMotion) {
            Scene::Wave wave;
            wave.from = 0.35;
            wave.to = 1;
            // Durations cycle through 0.65, 0.80 and 0.95 while the start offsets grow from 0 to
            // 0.6, so neighbouring bars do not move in step.
            wave.duration = static_cast<double>(i % 3) * 0.15 + 0.65;
            wave.beginOffset = 0.1 * static_cast<double>(i);
            wave.autoreverses = true;
            wave.repeatsForever = true;
            wave.easeInEaseOut = true;
            bar.wave = wave;
        }
        indicator.bars.push_back(bar);
    }
    return indicator;
}

} // namespace

VelmorStatusView::VelmorStatusView(
    std::string message, std::string detail, std::optional<std::string> logoPath, bool error, bool reduceMotion)
{
    m_scene.background = kBackground;
    m_scene.glow = Scene::Glow { kAccent, kGlowOpacity, 0, kGlowSize };
    m_scene.spacing = kStackSpacing;
    m_scene.width = kStackWidth;

    // A missing or unreadable logo drops just this item; the texts still appear. The path is moved
    // out only after the check has read it.
    if (logoPath && looksLikeImage(*logoPath)) {
        Scene::Logo logo;
        logo.path = std::move(*logoPath);
        logo.size = kLogoSize;
        logo.templateTint = true;
        logo.tint = kWhite;
        logo.accessibilityLabel = kLogoLabel;
        m_scene.stack.push_back(Scene::Item { std::move(logo), kSpacingAfterLogo });
    }
    if (!error)
        m_scene.stack.push_back(Scene::Item { makeIndicator(reduceMotion), kSpacingAfterIndicator });

    m_scene.stack.push_back(
        Scene::Item { Scene::Label { std::move(message), 23, Scene::Weight::Medium, kWhite, true, true }, {} });
    m_scene.stack.push_back(
        Scene::Item { Scene::Label { std::move(detail), 13, Scene::Weight::Regular, kDetailColor, true, true }, {} });
}

// The order of calls is the order on screen, and a scene copied earlier does not gain the new
// button.
void VelmorStatusView::addAction(std::string title, std::function<void()> action)
{
    m_scene.stack.push_back(Scene::Item { Scene::Button { std::move(title), std::move(action) }, {} });
}

} // namespace zv
