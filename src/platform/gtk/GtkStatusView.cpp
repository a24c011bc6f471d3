#include "GtkStatusView.h"
#include "StatusWave.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::gtk {

namespace {

constexpr const char* kFirstButtonKey = "zv-status-first-button";

GdkRGBA toRgba(const platform::Color& color, double alphaFactor = 1.0)
{
    return GdkRGBA { static_cast<float>(color.red), static_cast<float>(color.green), static_cast<float>(color.blue),
        static_cast<float>(color.alpha * alphaFactor) };
}

// CSS numbers are written with a dot whatever the locale says.
std::string cssNumber(double value)
{
    char buffer[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_formatd(buffer, sizeof buffer, "%.4f", value);
}

std::string cssColor(const platform::Color& color)
{
    auto channel = [](double component) { return std::to_string(std::lround(std::clamp(component, 0.0, 1.0) * 255)); };
    return "rgba(" + channel(color.red) + "," + channel(color.green) + "," + channel(color.blue) + ","
        + cssNumber(std::clamp(color.alpha, 0.0, 1.0)) + ")";
}

// A style sheet that applies to this one widget only.
void addWidgetStyle(GtkWidget* widget, const std::string& css)
{
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()));
    gtk_style_context_add_provider(
        gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

} // namespace

} // namespace zv::gtk

// The background and the glow: a full-size colour and an elliptical radial gradient centred on
// the allocation. The two are built into one render node once per allocation size (and scale),
// and every later frame of that size places that same node again. The bars' animation therefore
// never makes the glow draw anew: the GL renderer keeps the glow rasterised once in a texture
// cached for the node, and the cairo renderer repaints only what the bars changed. A resize builds
// a new node, centred again, without animating.
struct ZvGlowViewData {
    GdkRGBA background;
    zv::platform::StatusScene::Glow glow;
    GskRenderNode* node = nullptr;
    int nodeWidth = 0;
    int nodeHeight = 0;
    int nodeScale = 0;
};

struct ZvGlowView {
    GtkWidget parent;
    ZvGlowViewData* data;
};

struct ZvGlowViewClass {
    GtkWidgetClass parentClass;
};

G_DEFINE_TYPE(ZvGlowView, zv_glow_view, GTK_TYPE_WIDGET)

static void zv_glow_view_init(ZvGlowView* self)
{
    self->data = new ZvGlowViewData {};
}

static void zv_glow_view_finalize(GObject* object)
{
    auto* data = reinterpret_cast<ZvGlowView*>(object)->data;
    g_clear_pointer(&data->node, gsk_render_node_unref);
    delete data;
    G_OBJECT_CLASS(zv_glow_view_parent_class)->finalize(object);
}

// Draws the glow's ellipse filling `area`, fading from the centre's opacity to the edge's.
static void zv_draw_glow(cairo_t* cr, const zv::platform::StatusScene::Glow& glow, const graphene_rect_t& area)
{
    cairo_translate(cr, area.origin.x + area.size.width / 2.0, area.origin.y + area.size.height / 2.0);
    cairo_scale(cr, area.size.width / 2.0, area.size.height / 2.0);
    cairo_pattern_t* gradient = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
    const auto& accent = glow.accent;
    cairo_pattern_add_color_stop_rgba(
        gradient, 0, accent.red, accent.green, accent.blue, accent.alpha * glow.centreOpacity);
    cairo_pattern_add_color_stop_rgba(
        gradient, 1, accent.red, accent.green, accent.blue, accent.alpha * glow.edgeOpacity);
    cairo_set_source(cr, gradient);
    cairo_rectangle(cr, -1, -1, 2, 2);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);
}

static void zv_glow_view_snapshot(GtkWidget* widget, GtkSnapshot* snapshot)
{
    auto& data = *reinterpret_cast<ZvGlowView*>(widget)->data;
    int width = gtk_widget_get_width(widget);
    int height = gtk_widget_get_height(widget);
    int scale = std::max(gtk_widget_get_scale_factor(widget), 1);
    if (!data.node || data.nodeWidth != width || data.nodeHeight != height || data.nodeScale != scale) {
        g_clear_pointer(&data.node, gsk_render_node_unref);
        GtkSnapshot* background = gtk_snapshot_new();
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
        gtk_snapshot_append_color(background, &data.background, &bounds);

        const auto& glow = data.glow;
        float glowWidth = static_cast<float>(glow.size.width);
        float glowHeight = static_cast<float>(glow.size.height);
        if (glowWidth > 0 && glowHeight > 0) {
            // Centred on whole device pixels, so the rasterised glow is drawn one to one.
            auto centred = [scale](float extent, float glowExtent) {
                return std::floor((extent - glowExtent) / 2 * static_cast<float>(scale)) / static_cast<float>(scale);
            };
            graphene_rect_t area = GRAPHENE_RECT_INIT(centred(static_cast<float>(width), glowWidth),
                centred(static_cast<float>(height), glowHeight), glowWidth, glowHeight);
            cairo_t* cr = gtk_snapshot_append_cairo(background, &area);
            zv_draw_glow(cr, glow, area);
            cairo_destroy(cr);
        }
        data.node = gtk_snapshot_free_to_node(background);
        data.nodeWidth = width;
        data.nodeHeight = height;
        data.nodeScale = scale;
    }
    if (data.node)
        gtk_snapshot_append_node(snapshot, data.node);
}

static void zv_glow_view_class_init(ZvGlowViewClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = zv_glow_view_finalize;
    GTK_WIDGET_CLASS(klass)->snapshot = zv_glow_view_snapshot;
}

// A logo image, fitted into its size keeping the aspect ratio. A template image keeps only its
// alpha and is drawn in the tint colour.
//
// The image is turned once into a premultiplied cairo image, tinted already, and drawn into one
// render node per widget size (and scale) that every later frame places again. A texture node
// would be downloaded and premultiplied anew, and a tint applied through a group, on every frame
// the cairo renderer paints while the bars move; the cached drawing costs nothing outside the area
// a frame repaints, and the GL renderer rasterises it once for the node.
struct ZvLogoViewData {
    cairo_surface_t* image = nullptr;
    GskRenderNode* node = nullptr;
    int nodeWidth = 0;
    int nodeHeight = 0;
    int nodeScale = 0;
};

struct ZvLogoView {
    GtkWidget parent;
    ZvLogoViewData* data;
};

struct ZvLogoViewClass {
    GtkWidgetClass parentClass;
};

G_DEFINE_TYPE(ZvLogoView, zv_logo_view, GTK_TYPE_WIDGET)

static void zv_logo_view_init(ZvLogoView* self)
{
    self->data = new ZvLogoViewData {};
}

static void zv_logo_view_finalize(GObject* object)
{
    auto* data = reinterpret_cast<ZvLogoView*>(object)->data;
    g_clear_pointer(&data->node, gsk_render_node_unref);
    g_clear_pointer(&data->image, cairo_surface_destroy);
    delete data;
    G_OBJECT_CLASS(zv_logo_view_parent_class)->finalize(object);
}

// The texture as a premultiplied cairo image; for a template, every pixel becomes the tint with
// the pixel's alpha scaled by the tint's alpha. Null when the texture is empty or too large.
static cairo_surface_t* zv_logo_image(GdkTexture* texture, const zv::platform::StatusScene::Logo& logo)
{
    int width = gdk_texture_get_width(texture);
    int height = gdk_texture_get_height(texture);
    if (width <= 0 || height <= 0)
        return nullptr;
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return nullptr;
    }
    // GTK's default memory format is cairo's ARGB32: premultiplied, one native-endian word a pixel.
    unsigned char* pixels = cairo_image_surface_get_data(image);
    int stride = cairo_image_surface_get_stride(image);
    gdk_texture_download(texture, pixels, static_cast<gsize>(stride));
    if (logo.templateTint) {
        const auto& tint = logo.tint;
        auto channel = [](double value) { return std::clamp(value, 0.0, 1.0); };
        double alphaFactor = channel(tint.alpha);
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
            for (int x = 0; x < width; ++x) {
                double alpha = static_cast<double>(row[x] >> 24) / 255.0 * alphaFactor;
                auto premultiplied = [&](double component) {
                    return static_cast<std::uint32_t>(std::lround(channel(component) * alpha * 255.0));
                };
                row[x] = static_cast<std::uint32_t>(std::lround(alpha * 255.0)) << 24 | premultiplied(tint.red) << 16
                    | premultiplied(tint.green) << 8 | premultiplied(tint.blue);
            }
        }
    }
    cairo_surface_mark_dirty(image);
    return image;
}

static void zv_logo_view_snapshot(GtkWidget* widget, GtkSnapshot* snapshot)
{
    auto& data = *reinterpret_cast<ZvLogoView*>(widget)->data;
    if (!data.image)
        return;
    int width = gtk_widget_get_width(widget);
    int height = gtk_widget_get_height(widget);
    int scale = std::max(gtk_widget_get_scale_factor(widget), 1);
    if (!data.node || data.nodeWidth != width || data.nodeHeight != height || data.nodeScale != scale) {
        g_clear_pointer(&data.node, gsk_render_node_unref);
        double imageWidth = cairo_image_surface_get_width(data.image);
        double imageHeight = cairo_image_surface_get_height(data.image);
        double fit = std::min(width / imageWidth, height / imageHeight);
        double drawnWidth = imageWidth * fit;
        double drawnHeight = imageHeight * fit;
        graphene_rect_t area = GRAPHENE_RECT_INIT(static_cast<float>((width - drawnWidth) / 2),
            static_cast<float>((height - drawnHeight) / 2), static_cast<float>(drawnWidth),
            static_cast<float>(drawnHeight));
        if (area.size.width > 0 && area.size.height > 0) {
            GtkSnapshot* drawing = gtk_snapshot_new();
            cairo_t* cr = gtk_snapshot_append_cairo(drawing, &area);
            // The image stretched over the area, its edge pixels continued, as GTK draws a texture.
            cairo_pattern_t* pattern = cairo_pattern_create_for_surface(data.image);
            cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
            cairo_matrix_t matrix;
            cairo_matrix_init_scale(&matrix, imageWidth / area.size.width, imageHeight / area.size.height);
            cairo_matrix_translate(&matrix, -area.origin.x, -area.origin.y);
            cairo_pattern_set_matrix(pattern, &matrix);
            cairo_set_source(cr, pattern);
            cairo_pattern_destroy(pattern);
            cairo_rectangle(cr, area.origin.x, area.origin.y, area.size.width, area.size.height);
            cairo_fill(cr);
            cairo_destroy(cr);
            data.node = gtk_snapshot_free_to_node(drawing);
        }
        data.nodeWidth = width;
        data.nodeHeight = height;
        data.nodeScale = scale;
    }
    if (data.node)
        gtk_snapshot_append_node(snapshot, data.node);
}

static void zv_logo_view_class_init(ZvLogoViewClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = zv_logo_view_finalize;
    GTK_WIDGET_CLASS(klass)->snapshot = zv_logo_view_snapshot;
    gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), GTK_ACCESSIBLE_ROLE_IMG);
}

// The activity indicator: bars placed like in a GtkFixed, each scaled in height about its centre
// by its wave. The waves are driven by a tick callback while the indicator is mapped, and a frame
// only redraws the indicator with the bars' new scales. Scaling the bars through their style would
// re-allocate them on every frame, and that asks the whole window for a new layout each time, which
// on X11 costs several round trips to the server per frame.
struct ZvIndicatorBar {
    GtkWidget* widget = nullptr;
    std::optional<zv::platform::StatusScene::Wave> wave;
};

struct ZvIndicatorData {
    std::vector<ZvIndicatorBar> bars;
    guint tick = 0;
    gint64 start = -1; // frame time (µs) of the first animated frame
    gint64 now = -1;
};

struct ZvIndicator {
    GtkFixed parent;
    ZvIndicatorData* data;
};

struct ZvIndicatorClass {
    GtkFixedClass parentClass;
};

G_DEFINE_TYPE(ZvIndicator, zv_indicator, GTK_TYPE_FIXED)

static void zv_indicator_init(ZvIndicator* self)
{
    self->data = new ZvIndicatorData {};
}

static void zv_indicator_finalize(GObject* object)
{
    delete reinterpret_cast<ZvIndicator*>(object)->data;
    G_OBJECT_CLASS(zv_indicator_parent_class)->finalize(object);
}

static gboolean zv_indicator_tick(GtkWidget* widget, GdkFrameClock* clock, gpointer)
{
    auto& data = *reinterpret_cast<ZvIndicator*>(widget)->data;
    data.now = gdk_frame_clock_get_frame_time(clock);
    if (data.start < 0)
        data.start = data.now;
    gtk_widget_queue_draw(widget);
    return G_SOURCE_CONTINUE;
}

static void zv_indicator_map(GtkWidget* widget)
{
    GTK_WIDGET_CLASS(zv_indicator_parent_class)->map(widget);
    auto& data = *reinterpret_cast<ZvIndicator*>(widget)->data;
    bool waves = std::any_of(data.bars.begin(), data.bars.end(), [](const auto& bar) { return bar.wave.has_value(); });
    if (waves && !data.tick)
        data.tick = gtk_widget_add_tick_callback(widget, zv_indicator_tick, nullptr, nullptr);
}

static void zv_indicator_unmap(GtkWidget* widget)
{
    auto& data = *reinterpret_cast<ZvIndicator*>(widget)->data;
    if (data.tick) {
        gtk_widget_remove_tick_callback(widget, data.tick);
        data.tick = 0;
    }
    GTK_WIDGET_CLASS(zv_indicator_parent_class)->unmap(widget);
}

static void zv_indicator_snapshot(GtkWidget* widget, GtkSnapshot* snapshot)
{
    const auto& data = *reinterpret_cast<ZvIndicator*>(widget)->data;
    double elapsed = data.start < 0 ? 0 : static_cast<double>(data.now - data.start) / G_USEC_PER_SEC;
    for (const auto& bar : data.bars) {
        double scale = bar.wave ? zv::gtk::waveScale(*bar.wave, elapsed) : 1.0;
        if (scale == 1.0) {
            gtk_widget_snapshot_child(widget, bar.widget, snapshot);
            continue;
        }
        // About the bar's centre, as a style transform with its default origin would.
        graphene_rect_t bounds;
        if (!gtk_widget_compute_bounds(bar.widget, widget, &bounds))
            continue;
        graphene_point_t centre;
        graphene_rect_get_center(&bounds, &centre);
        gtk_snapshot_save(snapshot);
        gtk_snapshot_translate(snapshot, &centre);
        gtk_snapshot_scale(snapshot, 1, static_cast<float>(scale));
        graphene_point_t back = GRAPHENE_POINT_INIT(-centre.x, -centre.y);
        gtk_snapshot_translate(snapshot, &back);
        gtk_widget_snapshot_child(widget, bar.widget, snapshot);
        gtk_snapshot_restore(snapshot);
    }
}

static void zv_indicator_class_init(ZvIndicatorClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = zv_indicator_finalize;
    GTK_WIDGET_CLASS(klass)->map = zv_indicator_map;
    GTK_WIDGET_CLASS(klass)->unmap = zv_indicator_unmap;
    GTK_WIDGET_CLASS(klass)->snapshot = zv_indicator_snapshot;
}

namespace zv::gtk {

namespace {

using Scene = platform::StatusScene;

// The logo's view, or null when its file is missing or does not decode as an image: the screen is
// then laid out without the logo and without the space after it.
GtkWidget* makeLogo(const Scene::Logo& logo)
{
    // Decoded in full before anything is laid out; only the decoded image is drawn.
    GdkTexture* texture = gdk_texture_new_from_filename(logo.path.c_str(), nullptr);
    if (!texture)
        return nullptr;
    cairo_surface_t* image = zv_logo_image(texture, logo);
    g_object_unref(texture);
    if (!image)
        return nullptr;
    auto* view = static_cast<ZvLogoView*>(g_object_new(zv_logo_view_get_type(), nullptr));
    view->data->image = image;
    GtkWidget* widget = GTK_WIDGET(view);
    gtk_widget_set_size_request(
        widget, static_cast<int>(std::lround(logo.size.width)), static_cast<int>(std::lround(logo.size.height)));
    gtk_widget_set_halign(widget, GTK_ALIGN_CENTER);
    gtk_accessible_update_property(
        GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, logo.accessibilityLabel.c_str(), -1);
    return widget;
}

GtkWidget* makeIndicator(const Scene::Indicator& indicator)
{
    auto* view = static_cast<ZvIndicator*>(g_object_new(zv_indicator_get_type(), nullptr));
    GtkWidget* fixed = GTK_WIDGET(view);
    gtk_widget_set_size_request(fixed, static_cast<int>(std::lround(indicator.size.width)),
        static_cast<int>(std::lround(indicator.size.height)));
    gtk_widget_set_halign(fixed, GTK_ALIGN_CENTER);
    gtk_widget_set_overflow(fixed, GTK_OVERFLOW_VISIBLE);
    gtk_accessible_update_property(
        GTK_ACCESSIBLE(fixed), GTK_ACCESSIBLE_PROPERTY_LABEL, indicator.accessibilityLabel.c_str(), -1);
    for (const auto& bar : indicator.bars) {
        GtkWidget* widget = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_add_css_class(widget, "zv-bar");
        gtk_widget_set_size_request(
            widget, static_cast<int>(std::lround(bar.width)), static_cast<int>(std::lround(bar.height)));
        addWidgetStyle(widget,
            ".zv-bar { min-width: 0; min-height: 0; background-color: " + cssColor(bar.color)
                + "; border-radius: " + cssNumber(bar.cornerRadius) + "px; }");
        gtk_fixed_put(GTK_FIXED(fixed), widget, bar.x, bar.y);
        view->data->bars.push_back(ZvIndicatorBar { widget, bar.wave });
    }
    return fixed;
}

GtkWidget* makeLabel(const Scene::Label& label, double width)
{
    GtkWidget* widget = gtk_label_new(label.text.c_str());
    GtkLabel* gtkLabel = GTK_LABEL(widget);
    // A tiny natural width plus a fixed request makes the label exactly as wide as the stack, so
    // long text wraps (or is cut) there instead of widening the stack.
    gtk_label_set_max_width_chars(gtkLabel, 1);
    gtk_widget_set_size_request(widget, static_cast<int>(std::lround(width)), -1);
    if (label.wraps) {
        gtk_label_set_wrap(gtkLabel, TRUE);
        gtk_label_set_wrap_mode(gtkLabel, PANGO_WRAP_WORD_CHAR);
    } else {
        gtk_label_set_ellipsize(gtkLabel, PANGO_ELLIPSIZE_END);
    }
    gtk_label_set_justify(gtkLabel, label.centred ? GTK_JUSTIFY_CENTER : GTK_JUSTIFY_LEFT);
    gtk_label_set_xalign(gtkLabel, label.centred ? 0.5f : 0.0f);
    addWidgetStyle(widget,
        "label { font-size: " + cssNumber(label.fontSize) + "px; font-weight: "
            + (label.weight == Scene::Weight::Medium ? "500" : "400") + "; color: " + cssColor(label.color) + "; }");
    return widget;
}

GtkWidget* makeButton(const Scene::Button& button)
{
    GtkWidget* widget = gtk_button_new_with_label(button.title.c_str());
    gtk_widget_set_halign(widget, GTK_ALIGN_CENTER);
    auto* action = new std::function<void()>(button.action);
    g_signal_connect_data(
        widget, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
            // A copy: the action may replace the scene and so destroy this button.
            auto task = *static_cast<std::function<void()>*>(data);
            if (task)
                task();
        }),
        action, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags {});
    return widget;
}

GtkWidget* makeElement(const Scene::Element& element, double width)
{
    return std::visit(
        [width](const auto& item) -> GtkWidget* {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, Scene::Logo>)
                return makeLogo(item);
            else if constexpr (std::is_same_v<T, Scene::Indicator>)
                return makeIndicator(item);
            else if constexpr (std::is_same_v<T, Scene::Label>)
                return makeLabel(item, width);
            else
                return makeButton(item);
        },
        element);
}

} // namespace

GtkWidget* statusViewFirstButton(GtkWidget* view)
{
    return view ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), kFirstButtonKey)) : nullptr;
}

GtkWidget* makeStatusView(const platform::StatusScene& scene)
{
    auto* glow = static_cast<ZvGlowView*>(g_object_new(zv_glow_view_get_type(), nullptr));
    glow->data->background = toRgba(scene.background);
    glow->data->glow = scene.glow;
    GtkWidget* glowWidget = GTK_WIDGET(glow);
    gtk_widget_set_hexpand(glowWidget, TRUE);
    gtk_widget_set_vexpand(glowWidget, TRUE);

    GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_halign(stack, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(stack, GTK_ALIGN_CENTER);
    gtk_widget_set_size_request(stack, static_cast<int>(std::lround(scene.width)), -1);
    // Every element is made first, so that one left out (a logo that does not decode) takes its
    // spacing with it.
    std::vector<std::pair<GtkWidget*, double>> elements;
    GtkWidget* firstButton = nullptr;
    for (const auto& item : scene.stack) {
        if (GtkWidget* widget = makeElement(item.element, scene.width)) {
            elements.emplace_back(widget, item.spacingAfter.value_or(scene.spacing));
            if (!firstButton && std::holds_alternative<Scene::Button>(item.element))
                firstButton = widget;
        }
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
        auto [widget, spacingAfter] = elements[i];
        if (i + 1 < elements.size())
            gtk_widget_set_margin_bottom(widget, static_cast<int>(std::lround(spacingAfter)));
        gtk_box_append(GTK_BOX(stack), widget);
    }

    GtkWidget* overlay = gtk_overlay_new();
    gtk_widget_add_css_class(overlay, "zv-status");
    gtk_overlay_set_child(GTK_OVERLAY(overlay), glowWidget);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), stack);
    g_object_set_data(G_OBJECT(overlay), kFirstButtonKey, firstButton);
    return overlay;
}

} // namespace zv::gtk
