#include "platform/gtk/GtkStatusView.h"
#include "GtkTestSupport.h"
#include "platform/gtk/GtkPlatformWindow.h"
#include "platform/gtk/StatusWave.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <utility>

using namespace zv;
using Scene = platform::StatusScene;
using gtk::testing::drawnNode;

namespace {

struct Pixel {
    int red = 0;
    int green = 0;
    int blue = 0;
};

// A rendering of a widget as it is on screen right now.
class Rendering {
public:
    explicit Rendering(GtkWidget* widget)
    {
        m_width = gtk_widget_get_width(widget);
        m_height = gtk_widget_get_height(widget);
        GdkTexture* texture = gtk::testing::renderedTexture(widget);
        m_pixels.resize(static_cast<std::size_t>(m_width) * m_height * 4);
        gdk_texture_download(texture, m_pixels.data(), static_cast<gsize>(m_width) * 4);
        g_object_unref(texture);
    }

    int width() const { return m_width; }
    int height() const { return m_height; }

    // The download format is Cairo's ARGB32: B, G, R, A in memory, premultiplied (opaque here).
    Pixel at(int x, int y) const
    {
        const std::uint8_t* p = &m_pixels[(static_cast<std::size_t>(y) * m_width + x) * 4];
        return { p[2], p[1], p[0] };
    }

private:
    int m_width = 0;
    int m_height = 0;
    std::vector<std::uint8_t> m_pixels;
};

GtkWidget* findDescendant(GtkWidget* root, GType type)
{
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type))
        return root;
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = findDescendant(child, type))
            return found;
    }
    return nullptr;
}

graphene_rect_t boundsIn(GtkWidget* widget, GtkWidget* ancestor)
{
    graphene_rect_t bounds;
    EXPECT_TRUE(gtk_widget_compute_bounds(widget, ancestor, &bounds));
    return bounds;
}

bool isBright(const Pixel& pixel)
{
    return std::min({ pixel.red, pixel.green, pixel.blue }) > 200;
}

// A small opaque blue square, to be drawn as a white template.
// Saves 16 × 16 RGBA pixels as a PNG in the folder; its path.
std::string writeLogo(const std::string& folder, const char* name, const std::vector<std::uint8_t>& rgba)
{
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkTexture* texture = gdk_memory_texture_new(16, 16, GDK_MEMORY_R8G8B8A8, bytes, 16 * 4);
    std::string path = folder + "/" + name;
    EXPECT_TRUE(gdk_texture_save_to_png(texture, path.c_str()));
    g_object_unref(texture);
    g_bytes_unref(bytes);
    return path;
}

std::string writeBlueLogo(const std::string& folder)
{
    std::vector<std::uint8_t> rgba(16 * 16 * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i + 2] = 255;
        rgba[i + 3] = 255;
    }
    return writeLogo(folder, "logo.png", rgba);
}

// Shows the scene in an 800 × 600 window and waits until it is on screen: the window's content, or
// null when it never appeared.
GtkWidget* showScene(gtk::GtkPlatformWindow& window, const Scene& scene)
{
    window.setContentSize({ 800, 600 });
    window.showStatus(scene);
    window.makeKeyAndOrderFront();
    GtkWidget* content = window.contentWidget();
    return gtk::testing::runUntil([&] { return gtk_widget_get_mapped(content); }) ? content : nullptr;
}

Scene makeScene(const std::string& logoPath)
{
    Scene scene;
    scene.background = { 16 / 255.0, 17 / 255.0, 19 / 255.0, 1 };
    scene.glow = { { 0.486, 0.361, 1.0, 1 }, 0.3, 0, { 760, 560 } };
    scene.spacing = 14;
    scene.width = 440;
    scene.stack.push_back({ Scene::Logo { logoPath, { 64, 64 }, true, { 1, 1, 1, 1 }, "Zorvanti" }, {} });
    Scene::Indicator indicator;
    indicator.size = { 60, 34 };
    indicator.accessibilityLabel = "Working";
    indicator.bars.push_back(
        { 15, 3, 5, 28, 2.5, { 0.9, 0.9, 0.9, 1 }, Scene::Wave { 0.35, 1, 0.65, 0, true, true, true } });
    indicator.bars.push_back({ 40, 3, 5, 28, 2.5, { 0.9, 0.9, 0.9, 1 }, std::nullopt });
    scene.stack.push_back({ indicator, 28.0 });
    scene.stack.push_back({ Scene::Label { "Starting Zorvanti", 23, Scene::Weight::Medium, { 1, 1, 1, 1 } }, {} });
    scene.stack.push_back({ Scene::Button { "Quit", {} }, {} });
    return scene;
}

// How many rows of a bar's centre column are lit.
int litRows(const Rendering& image, const graphene_rect_t& indicator, float barX, float barWidth)
{
    int x = static_cast<int>(indicator.origin.x + barX + barWidth / 2);
    int lit = 0;
    for (int y = static_cast<int>(indicator.origin.y); y < static_cast<int>(indicator.origin.y + indicator.size.height);
         ++y)
        lit += image.at(x, y).red > 100 ? 1 : 0;
    return lit;
}

// Every node of `type` in a render node tree, through the wrappers GTK puts around widgets.
void collectNodes(GskRenderNode* node, GskRenderNodeType type, std::vector<GskRenderNode*>& found)
{
    if (!node)
        return;
    GskRenderNodeType own = gsk_render_node_get_node_type(node);
    if (own == type)
        found.push_back(node);
    switch (own) {
    case GSK_CONTAINER_NODE:
        for (guint i = 0; i < gsk_container_node_get_n_children(node); ++i)
            collectNodes(gsk_container_node_get_child(node, i), type, found);
        break;
    case GSK_TRANSFORM_NODE:
        collectNodes(gsk_transform_node_get_child(node), type, found);
        break;
    case GSK_CLIP_NODE:
        collectNodes(gsk_clip_node_get_child(node), type, found);
        break;
    case GSK_ROUNDED_CLIP_NODE:
        collectNodes(gsk_rounded_clip_node_get_child(node), type, found);
        break;
    case GSK_OPACITY_NODE:
        collectNodes(gsk_opacity_node_get_child(node), type, found);
        break;
    case GSK_DEBUG_NODE:
        collectNodes(gsk_debug_node_get_child(node), type, found);
        break;
    default:
        break;
    }
}

std::vector<GskRenderNode*> nodesOf(GskRenderNode* root, GskRenderNodeType type)
{
    std::vector<GskRenderNode*> found;
    collectNodes(root, type, found);
    return found;
}
} // namespace

TEST(GtkStatusViewTest, SceneIsDrawnWithBackgroundGlowLogoTitleAndBars)
{
    gtk_init();
    gtk::testing::TemporaryFolder folder;
    gtk::GtkPlatformWindow window(nullptr, folder.path());
    GtkWidget* content = showScene(window, makeScene(writeBlueLogo(folder.path())));
    ASSERT_NE(content, nullptr);
    gtk::testing::spin(0.3);
    ASSERT_EQ(gtk_widget_get_width(content), 800);
    ASSERT_EQ(gtk_widget_get_height(content), 600);

    Rendering image(content);
    Pixel corner = image.at(4, 4);
    EXPECT_NEAR(corner.red, 16, 2);
    EXPECT_NEAR(corner.green, 17, 2);
    EXPECT_NEAR(corner.blue, 19, 2);

    // Inside the glow but clear of the stack: violet, brighter than the corner.
    Pixel glow = image.at(400 - 60, 300 + 160);
    EXPECT_GT(glow.blue, corner.blue + 15);
    EXPECT_GT(glow.blue, glow.green);
    EXPECT_GT(glow.red, corner.red);

    GtkWidget* label = findDescendant(content, GTK_TYPE_LABEL);
    ASSERT_NE(label, nullptr);
    graphene_rect_t title = boundsIn(label, content);
    int bright = 0;
    for (int y = static_cast<int>(title.origin.y); y < static_cast<int>(title.origin.y + title.size.height); ++y) {
        for (int x = static_cast<int>(title.origin.x); x < static_cast<int>(title.origin.x + title.size.width); ++x)
            bright += isBright(image.at(x, y)) ? 1 : 0;
    }
    EXPECT_GT(bright, 50);
    EXPECT_NEAR(title.size.width, 440, 1);

    // The blue template logo is drawn white in the middle of its box.
    GtkWidget* stack = gtk_widget_get_parent(label);
    graphene_rect_t logo = boundsIn(gtk_widget_get_first_child(stack), content);
    EXPECT_NEAR(logo.size.width, 64, 0.5);
    Pixel logoCentre = image.at(static_cast<int>(logo.origin.x + 32), static_cast<int>(logo.origin.y + 32));
    EXPECT_GT(logoCentre.red, 240);
    EXPECT_GT(logoCentre.green, 240);
    EXPECT_GT(logoCentre.blue, 240);

    // The waving bar changes height over time; the other stays at its full 28 points.
    graphene_rect_t indicator = boundsIn(findDescendant(content, GTK_TYPE_FIXED), content);
    int shortest = 1000;
    int tallest = 0;
    for (int sample = 0; sample < 8; ++sample) {
        gtk::testing::spin(0.08);
        Rendering frame(content);
        int rows = litRows(frame, indicator, 15, 5);
        shortest = std::min(shortest, rows);
        tallest = std::max(tallest, rows);
        EXPECT_NEAR(litRows(frame, indicator, 40, 5), 28, 1);
    }
    EXPECT_GE(tallest - shortest, 4);
    EXPECT_LE(tallest, 29);
    EXPECT_GE(shortest, 9);
}

TEST(GtkStatusViewTest, LogoThatDoesNotDecodeIsLeftOutWithItsSpacing)
{
    gtk_init();
    gtk::testing::TemporaryFolder folder;
    // Starts like a PNG of 212 × 27 pixels (so a check of the first bytes passes), then no image data.
    const unsigned char head[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0,
        0, 212, 0, 0, 0, 27, 8, 6, 0, 0, 0 };
    std::string broken = folder.path() + "/broken.png";
    {
        std::string bytes(reinterpret_cast<const char*>(head), sizeof head);
        bytes += std::string(200, '\x5a');
        ASSERT_TRUE(g_file_set_contents(broken.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    }

    // Where the title lies on a screen built without any logo.
    auto titleBounds = [&](const Scene& scene, bool expectLogo) {
        gtk::GtkPlatformWindow window(nullptr, folder.path());
        GtkWidget* content = showScene(window, scene);
        EXPECT_NE(content, nullptr);
        if (!content)
            return graphene_rect_t {};
        gtk::testing::spin(0.2);
        GtkWidget* label = findDescendant(content, GTK_TYPE_LABEL);
        EXPECT_NE(label, nullptr);
        GtkWidget* first = gtk_widget_get_first_child(gtk_widget_get_parent(label));
        // The stack starts with the logo, or else with the indicator.
        EXPECT_EQ(GTK_IS_FIXED(first), !expectLogo);
        return label ? boundsIn(label, content) : graphene_rect_t {};
    };
    Scene withoutLogo = makeScene("");
    withoutLogo.stack.erase(withoutLogo.stack.begin());
    graphene_rect_t expected = titleBounds(withoutLogo, false);
    graphene_rect_t withGoodLogo = titleBounds(makeScene(writeBlueLogo(folder.path())), true);
    // The logo and its spacing push the title down by half their height in a centred stack.
    EXPECT_GT(withGoodLogo.origin.y, expected.origin.y + 20);

    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        { "missing file", folder.path() + "/missing.png" },
        { "image that does not decode", broken },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graphene_rect_t title = titleBounds(makeScene(c.path), false);
        EXPECT_NEAR(title.origin.y, expected.origin.y, 0.5);
        EXPECT_NEAR(title.origin.x, expected.origin.x, 0.5);
    }
}

TEST(GtkStatusViewTest, GlowIsDrawnOncePerSizeAndReusedByEveryFrame)
{
    gtk_init();
    gtk::testing::TemporaryFolder folder;
    gtk::GtkPlatformWindow window(nullptr, folder.path());
    GtkWidget* content = showScene(window, makeScene(""));
    ASSERT_NE(content, nullptr);
    gtk::testing::spin(0.2);
    ASSERT_EQ(gtk_widget_get_width(content), 800);
    GtkWidget* glow = gtk_overlay_get_child(GTK_OVERLAY(content));
    ASSERT_NE(glow, nullptr);

    // The glow is one drawing of its own size, centred; no gradient node is evaluated per frame.
    GskRenderNode* first = drawnNode(glow);
    EXPECT_TRUE(nodesOf(first, GSK_RADIAL_GRADIENT_NODE).empty());
    auto drawings = nodesOf(first, GSK_CAIRO_NODE);
    ASSERT_EQ(drawings.size(), 1u);
    GskRenderNode* glowNode = drawings[0];
    graphene_rect_t area;
    gsk_render_node_get_bounds(glowNode, &area);
    EXPECT_FLOAT_EQ(area.origin.x, 20);
    EXPECT_FLOAT_EQ(area.origin.y, 20);
    EXPECT_FLOAT_EQ(area.size.width, 760);
    EXPECT_FLOAT_EQ(area.size.height, 560);
    {
        // Premultiplied: the accent at the scene's 0.3 opacity in the middle, clear at the rim.
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 760, 560);
        cairo_t* cr = cairo_create(image);
        cairo_set_source_surface(cr, gsk_cairo_node_get_surface(glowNode), -area.origin.x, -area.origin.y);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(image);
        const std::uint8_t* data = cairo_image_surface_get_data(image);
        int stride = cairo_image_surface_get_stride(image);
        // Cairo's ARGB32: B, G, R, A in memory.
        auto pixel = [&](int x, int y) { return &data[static_cast<std::size_t>(y) * stride + x * 4]; };
        const std::uint8_t* centre = pixel(380, 280);
        EXPECT_NEAR(centre[3], 0.3 * 255, 2);
        EXPECT_NEAR(centre[2], 0.486 * 0.3 * 255, 2);
        EXPECT_NEAR(centre[0], 0.3 * 255, 2);
        EXPECT_LE(pixel(0, 0)[3], 1);
        EXPECT_LE(pixel(759, 280)[3], 2);
        EXPECT_GT(pixel(190, 280)[3], 0.3 * 255 * 0.4);
        cairo_surface_destroy(image);
    }

    // Frames of the same size place the very same node, even when the glow is asked to draw again.
    for (int frame = 0; frame < 3; ++frame) {
        gtk_widget_queue_draw(glow);
        gtk::testing::spin(0.1);
        GskRenderNode* again = drawnNode(glow);
        auto now = nodesOf(again, GSK_CAIRO_NODE);
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0], glowNode);
        gsk_render_node_unref(again);
    }

    // A resize draws the glow once more, centred in the new size.
    window.setContentSize({ 1000, 700 });
    ASSERT_TRUE(gtk::testing::runUntil([&] { return gtk_widget_get_width(content) == 1000; }));
    gtk::testing::spin(0.2);
    ASSERT_EQ(gtk_widget_get_height(content), 700);
    GskRenderNode* resized = drawnNode(glow);
    auto after = nodesOf(resized, GSK_CAIRO_NODE);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], glowNode);
    gsk_render_node_get_bounds(after[0], &area);
    EXPECT_FLOAT_EQ(area.origin.x, 120);
    EXPECT_FLOAT_EQ(area.origin.y, 70);
    auto colours = nodesOf(resized, GSK_COLOR_NODE);
    ASSERT_FALSE(colours.empty());
    gsk_render_node_get_bounds(colours[0], &area);
    EXPECT_FLOAT_EQ(area.size.width, 1000);
    EXPECT_FLOAT_EQ(area.size.height, 700);
    gsk_render_node_unref(resized);
    gsk_render_node_unref(first);
}

namespace {

// A 16 × 16 logo: opaque blue on the left half, red at half opacity on the right half.
std::string writeTwoToneLogo(const std::string& folder)
{
    std::vector<std::uint8_t> rgba(16 * 16 * 4);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            std::uint8_t* p = &rgba[static_cast<std::size_t>(y * 16 + x) * 4];
            if (x < 8) {
                p[2] = 255;
                p[3] = 255;
            } else {
                p[0] = 255;
                p[3] = 128;
            }
        }
    }
    return writeLogo(folder, "two-tone.png", rgba);
}

struct Premultiplied {
    int alpha = 0;
    int red = 0;
    int green = 0;
    int blue = 0;
};

// The pixel at (x, y) of a cairo node's drawing, placed at the node's own coordinates.
Premultiplied cairoNodePixel(GskRenderNode* node, int x, int y)
{
    graphene_rect_t bounds;
    gsk_render_node_get_bounds(node, &bounds);
    cairo_surface_t* image = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height));
    cairo_t* cr = cairo_create(image);
    cairo_set_source_surface(cr, gsk_cairo_node_get_surface(node), -bounds.origin.x, -bounds.origin.y);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    const std::uint8_t* p = cairo_image_surface_get_data(image)
        + static_cast<std::size_t>(y) * static_cast<std::size_t>(cairo_image_surface_get_stride(image))
        + static_cast<std::size_t>(x) * 4;
    // Cairo's ARGB32: B, G, R, A in memory.
    Premultiplied pixel { p[3], p[2], p[1], p[0] };
    cairo_surface_destroy(image);
    return pixel;
}

} // namespace

// The cairo renderer draws every node of the window on each frame, clipped to what changed: the
// logo must be a ready drawing that costs nothing outside the bars, not a texture to convert and
// tint again on every frame.
TEST(GtkStatusViewTest, LogoIsTintedOnceAndEveryFramePlacesTheSameDrawing)
{
    gtk_init();
    gtk::testing::TemporaryFolder folder;
    const std::string path = writeTwoToneLogo(folder.path());
    const struct {
        const char* name;
        bool templateTint;
        platform::Color tint;
        Premultiplied left;
        Premultiplied right;
    } cases[] = {
        { "white template", true, { 1, 1, 1, 1 }, { 255, 255, 255, 255 }, { 128, 128, 128, 128 } },
        { "tinted template", true, { 0.5, 0.25, 1, 0.5 }, { 128, 64, 32, 128 }, { 64, 32, 16, 64 } },
        { "plain image", false, { 1, 1, 1, 1 }, { 255, 0, 0, 255 }, { 128, 128, 0, 0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene = makeScene(path);
        auto& logo = std::get<Scene::Logo>(scene.stack.front().element);
        logo.templateTint = c.templateTint;
        logo.tint = c.tint;
        gtk::GtkPlatformWindow window(nullptr, folder.path());
        GtkWidget* content = showScene(window, scene);
        ASSERT_NE(content, nullptr);
        gtk::testing::spin(0.2);
        GtkWidget* label = findDescendant(content, GTK_TYPE_LABEL);
        ASSERT_NE(label, nullptr);
        GtkWidget* logoWidget = gtk_widget_get_first_child(gtk_widget_get_parent(label));
        ASSERT_EQ(gtk_widget_get_width(logoWidget), 64);

        GskRenderNode* first = drawnNode(logoWidget);
        EXPECT_TRUE(nodesOf(first, GSK_TEXTURE_NODE).empty());
        EXPECT_TRUE(nodesOf(first, GSK_COLOR_MATRIX_NODE).empty());
        auto drawings = nodesOf(first, GSK_CAIRO_NODE);
        ASSERT_EQ(drawings.size(), 1u);
        GskRenderNode* drawing = drawings[0];
        graphene_rect_t area;
        gsk_render_node_get_bounds(drawing, &area);
        EXPECT_FLOAT_EQ(area.origin.x, 0);
        EXPECT_FLOAT_EQ(area.size.width, 64);
        EXPECT_FLOAT_EQ(area.size.height, 64);

        // The middle of each half, away from where the scaled image blends the two.
        for (auto [x, expected] : { std::pair { 12, c.left }, std::pair { 52, c.right } }) {
            SCOPED_TRACE(x);
            Premultiplied pixel = cairoNodePixel(drawing, x, 32);
            EXPECT_NEAR(pixel.alpha, expected.alpha, 1);
            EXPECT_NEAR(pixel.red, expected.red, 1);
            EXPECT_NEAR(pixel.green, expected.green, 1);
            EXPECT_NEAR(pixel.blue, expected.blue, 1);
        }

        for (int frame = 0; frame < 3; ++frame) {
            gtk_widget_queue_draw(logoWidget);
            gtk::testing::spin(0.05);
            GskRenderNode* again = drawnNode(logoWidget);
            auto now = nodesOf(again, GSK_CAIRO_NODE);
            ASSERT_EQ(now.size(), 1u);
            EXPECT_EQ(now[0], drawing);
            gsk_render_node_unref(again);
        }
        gsk_render_node_unref(first);
    }
}

namespace {

// How one bar of the indicator is drawn in a frame: its vertical scale and where its top edge goes.
struct BarPlacement {
    float scale = 0;
    float x = 0;
    float top = 0;
};

// The bars' placements in the indicator's drawing, in the scene's order: each bar is drawn through
// one or more nested transforms.
std::vector<BarPlacement> barPlacements(GtkWidget* indicator)
{
    std::vector<BarPlacement> placements;
    GskRenderNode* node = drawnNode(indicator);
    auto place = [&](GskRenderNode* bar) {
        GskTransform* total = nullptr;
        while (gsk_render_node_get_node_type(bar) == GSK_TRANSFORM_NODE) {
            total = gsk_transform_transform(total, gsk_transform_node_get_transform(bar));
            bar = gsk_transform_node_get_child(bar);
        }
        float xx = 1, yx = 0, xy = 0, yy = 1, dx = 0, dy = 0;
        gsk_transform_to_2d(total, &xx, &yx, &xy, &yy, &dx, &dy);
        gsk_transform_unref(total);
        placements.push_back({ yy, dx, dy });
    };
    if (gsk_render_node_get_node_type(node) == GSK_CONTAINER_NODE) {
        for (guint i = 0; i < gsk_container_node_get_n_children(node); ++i)
            place(gsk_container_node_get_child(node, i));
    } else {
        place(node);
    }
    gsk_render_node_unref(node);
    return placements;
}

} // namespace

// The bars wave by the scene's timing, frame by frame, about their centres; the animation redraws
// only the indicator.
TEST(GtkStatusViewTest, BarsWaveByTheirTimingInEveryFrame)
{
    gtk_init();
    gtk::testing::TemporaryFolder folder;
    Scene scene = makeScene("");
    scene.stack.erase(scene.stack.begin());
    auto& indicator = std::get<Scene::Indicator>(scene.stack.front().element);
    indicator.size = { 116, 52 };
    indicator.bars.clear();
    // A clock: its scale tells the seconds since the waves started (0.5 + elapsed / 1000).
    indicator.bars.push_back(
        { 5, 2, 5, 48, 2.5, { 0.9, 0.9, 0.9, 1 }, Scene::Wave { 0.5, 1.5, 1000, 0, false, false, false } });
    // The screen's waves of three lengths and begin offsets.
    const Scene::Wave waves[] = {
        { 0.35, 1, 0.65, 0, true, true, true },
        { 0.35, 1, 0.80, 0.1, true, true, true },
        { 0.35, 1, 0.95, 0.2, true, true, true },
    };
    for (int i = 0; i < 3; ++i)
        indicator.bars.push_back({ 13.0 * i + 28, 2, 5, 48, 2.5, { 0.9, 0.9, 0.9, 1 }, waves[i] });
    // Without a wave the bar stays as it is.
    indicator.bars.push_back({ 80, 20, 5, 12, 2.5, { 0.9, 0.9, 0.9, 1 }, std::nullopt });

    gtk::GtkPlatformWindow window(nullptr, folder.path());
    GtkWidget* content = showScene(window, scene);
    ASSERT_NE(content, nullptr);
    GtkWidget* fixed = findDescendant(content, GTK_TYPE_FIXED);
    ASSERT_NE(fixed, nullptr);

    struct Frame {
        gint64 time = 0;
        std::vector<BarPlacement> bars;
    };
    std::vector<Frame> frames;
    struct Recorder {
        GtkWidget* fixed;
        std::vector<Frame>* frames;
    } recorder { fixed, &frames };
    GdkFrameClock* clock = gtk_widget_get_frame_clock(content);
    ASSERT_NE(clock, nullptr);
    // After each painted frame: the drawing the frame showed, and the frame's time.
    gulong handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
        auto* recorder = static_cast<Recorder*>(data);
        recorder->frames->push_back({ gdk_frame_clock_get_frame_time(clock), barPlacements(recorder->fixed) });
    }),
        &recorder);
    // Moving the bars lays nothing out anew: no frame asks the window for a layout.
    int layouts = 0;
    gulong layoutHandler = g_signal_connect(
        clock, "layout", G_CALLBACK(+[](GdkFrameClock*, gpointer count) { ++*static_cast<int*>(count); }), &layouts);
    gtk::testing::spin(1.5);
    g_signal_handler_disconnect(clock, handler);
    g_signal_handler_disconnect(clock, layoutHandler);
    ASSERT_GE(frames.size(), 10u);
    // (One may come from the window settling after it was shown.)
    EXPECT_LE(layouts, 2);

    double firstElapsed = -1;
    gint64 firstTime = 0;
    double shortest = 2;
    double tallest = 0;
    int checked = 0;
    for (const auto& frame : frames) {
        ASSERT_EQ(frame.bars.size(), 5u);
        // Frames before the first animated one show the waves at their start.
        double elapsed = (frame.bars[0].scale - 0.5) * 1000;
        if (firstElapsed < 0) {
            firstElapsed = elapsed;
            firstTime = frame.time;
        }
        // The waves' time is the frame clock's.
        EXPECT_NEAR(elapsed - firstElapsed, static_cast<double>(frame.time - firstTime) / G_USEC_PER_SEC, 2e-4);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const BarPlacement& bar = frame.bars[static_cast<std::size_t>(i) + 1];
            double expected = gtk::waveScale(waves[i], elapsed);
            EXPECT_NEAR(bar.scale, expected, 2e-4);
            // About the bar's centre: its top edge moves down by half of what it loses.
            EXPECT_NEAR(bar.top, 2 + 48 * (1 - bar.scale) / 2, 1e-3);
            EXPECT_FLOAT_EQ(bar.x, static_cast<float>(13.0 * i + 28));
        }
        shortest = std::min<double>(shortest, frame.bars[1].scale);
        tallest = std::max<double>(tallest, frame.bars[1].scale);
        EXPECT_FLOAT_EQ(frame.bars[4].scale, 1);
        EXPECT_FLOAT_EQ(frame.bars[4].top, 20);
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(frames.size()));
    // Over one and a half seconds the shortest wave goes up and down at least once.
    EXPECT_GT(static_cast<double>(frames.back().time - frames.front().time) / G_USEC_PER_SEC, 1.2);
    EXPECT_LT(shortest, 0.45);
    EXPECT_GT(tallest, 0.9);
}
