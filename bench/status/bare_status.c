/* The bare platform for the status screen benchmark: a lean plain GTK window showing the status
 * screen's background, violet glow and seven waving bars, the cheapest way GTK offers: the glow is
 * drawn once into a render node that every frame reuses, and one widget holds the bars, redrawn by
 * a tick callback (nothing is laid out again while they move).
 *
 * Usage: bare_status [--stack LOGO] [WIDTH HEIGHT]
 * With --stack, the bars sit in a centred column of the status screen's width together with the
 * screen's other content (the logo from the file LOGO, a title and a detail line), to tell what the
 * bars cost from what that content costs. Runs until it is terminated. */
#include <gtk/gtk.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Same colours, sizes and timing as the shell's status screen. */
static const char* const kStyle = "window.bare { background-color: rgb(16, 17, 19); }"
                                  ".title { font-size: 23px; font-weight: 500; color: white; }"
                                  ".detail { font-size: 13px; color: rgb(158, 158, 158); }";

static const int kBarHeights[7] = { 12, 22, 35, 48, 35, 22, 12 };
static const double kBarDurations[3] = { 0.65, 0.80, 0.95 };
static const GdkRGBA kBarColour = { 0.7f, 0.63f, 1.0f, 1.0f };
static const double kGlowWidth = 760, kGlowHeight = 560;

static int size[2] = { 1380, 900 };
static const char* stackLogo;

/* The glow: its one child laid out over the whole window, the glow's node drawn beneath it. The
 * node is built at the first frame (and again only when the size changes). */
typedef struct {
    GtkWidget parent;
    GskRenderNode* node;
    int width, height;
} BareGlow;

typedef struct {
    GtkWidgetClass parent;
} BareGlowClass;

G_DEFINE_TYPE(BareGlow, bare_glow, GTK_TYPE_WIDGET)

static void bare_glow_init(BareGlow* self)
{
    (void)self;
}

static void bare_glow_dispose(GObject* object)
{
    BareGlow* self = (BareGlow*)object;
    GtkWidget* child;
    while ((child = gtk_widget_get_first_child(GTK_WIDGET(self))))
        gtk_widget_unparent(child);
    g_clear_pointer(&self->node, gsk_render_node_unref);
    G_OBJECT_CLASS(bare_glow_parent_class)->dispose(object);
}

static void bare_glow_snapshot(GtkWidget* widget, GtkSnapshot* snapshot)
{
    BareGlow* self = (BareGlow*)widget;
    int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
    if (!self->node || self->width != width || self->height != height) {
        g_clear_pointer(&self->node, gsk_render_node_unref);
        graphene_rect_t area = GRAPHENE_RECT_INIT(
            floorf((width - kGlowWidth) / 2), floorf((height - kGlowHeight) / 2), kGlowWidth, kGlowHeight);
        GtkSnapshot* glow = gtk_snapshot_new();
        cairo_t* cr = gtk_snapshot_append_cairo(glow, &area);
        cairo_translate(cr, area.origin.x + kGlowWidth / 2, area.origin.y + kGlowHeight / 2);
        cairo_scale(cr, kGlowWidth / 2, kGlowHeight / 2);
        cairo_pattern_t* gradient = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
        cairo_pattern_add_color_stop_rgba(gradient, 0, 0.58, 0.43, 1.0, 0.16);
        cairo_pattern_add_color_stop_rgba(gradient, 1, 0.58, 0.43, 1.0, 0);
        cairo_set_source(cr, gradient);
        cairo_rectangle(cr, -1, -1, 2, 2);
        cairo_fill(cr);
        cairo_pattern_destroy(gradient);
        cairo_destroy(cr);
        self->node = gtk_snapshot_free_to_node(glow);
        self->width = width;
        self->height = height;
    }
    if (self->node)
        gtk_snapshot_append_node(snapshot, self->node);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        gtk_widget_snapshot_child(widget, child, snapshot);
}

static void bare_glow_class_init(BareGlowClass* klass)
{
    G_OBJECT_CLASS(klass)->dispose = bare_glow_dispose;
    GTK_WIDGET_CLASS(klass)->snapshot = bare_glow_snapshot;
    gtk_widget_class_set_layout_manager_type(GTK_WIDGET_CLASS(klass), GTK_TYPE_BIN_LAYOUT);
}

/* The seven bars, one widget of 116 × 52 points, drawn from the frame clock's time. */
typedef struct {
    GtkWidget parent;
    gint64 start, now;
} BareBars;

typedef struct {
    GtkWidgetClass parent;
} BareBarsClass;

G_DEFINE_TYPE(BareBars, bare_bars, GTK_TYPE_WIDGET)

static gboolean bare_bars_tick(GtkWidget* widget, GdkFrameClock* clock, gpointer data)
{
    (void)data;
    BareBars* self = (BareBars*)widget;
    self->now = gdk_frame_clock_get_frame_time(clock);
    if (self->start < 0)
        self->start = self->now;
    gtk_widget_queue_draw(widget);
    return G_SOURCE_CONTINUE;
}

static void bare_bars_init(BareBars* self)
{
    self->start = -1;
    self->now = -1;
    gtk_widget_set_size_request(GTK_WIDGET(self), 116, 52);
    gtk_widget_add_tick_callback(GTK_WIDGET(self), bare_bars_tick, NULL, NULL);
}

/* From 0.35 to 1 and back, eased in and out, after a delay of 0.1 s per bar. */
static double bare_bar_scale(int bar, double elapsed)
{
    double local = elapsed - 0.1 * bar;
    if (local < 0)
        return 1;
    double duration = kBarDurations[bar % 3];
    double progress = fmod(local, 2 * duration) / duration;
    if (progress > 1)
        progress = 2 - progress;
    double eased = progress * progress * (3 - 2 * progress);
    return 0.35 + 0.65 * eased;
}

static void bare_bars_snapshot(GtkWidget* widget, GtkSnapshot* snapshot)
{
    BareBars* self = (BareBars*)widget;
    double elapsed = self->start < 0 ? 0 : (double)(self->now - self->start) / G_USEC_PER_SEC;
    for (int i = 0; i < 7; ++i) {
        float height = (float)(kBarHeights[i] * bare_bar_scale(i, elapsed));
        GskRoundedRect bar;
        gsk_rounded_rect_init_from_rect(
            &bar, &GRAPHENE_RECT_INIT(13.0f * i + 15, (52 - height) / 2, 5, height), MIN(2.5f, height / 2));
        gtk_snapshot_push_rounded_clip(snapshot, &bar);
        gtk_snapshot_append_color(snapshot, &kBarColour, &bar.bounds);
        gtk_snapshot_pop(snapshot);
    }
}

static void bare_bars_class_init(BareBarsClass* klass)
{
    GTK_WIDGET_CLASS(klass)->snapshot = bare_bars_snapshot;
}

static GtkWidget* label(const char* text, const char* style)
{
    GtkWidget* widget = gtk_label_new(text);
    gtk_label_set_wrap(GTK_LABEL(widget), TRUE);
    gtk_label_set_justify(GTK_LABEL(widget), GTK_JUSTIFY_CENTER);
    gtk_widget_add_css_class(widget, style);
    return widget;
}

static void activate(GtkApplication* app, gpointer data)
{
    (void)data;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kStyle, -1);
    gtk_style_context_add_provider_for_display(
        gdk_display_get_default(), GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    GtkWidget* window = gtk_application_window_new(app);
    gtk_widget_add_css_class(window, "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), size[0], size[1]);

    GtkWidget* glow = g_object_new(bare_glow_get_type(), NULL);
    GtkWidget* bars = g_object_new(bare_bars_get_type(), NULL);
    gtk_widget_set_halign(bars, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(bars, GTK_ALIGN_CENTER);
    GtkWidget* content = bars;
    if (stackLogo) {
        GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
        gtk_widget_set_size_request(stack, 440, -1);
        gtk_widget_set_halign(stack, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(stack, GTK_ALIGN_CENTER);
        GtkWidget* logo = gtk_picture_new_for_filename(stackLogo);
        gtk_widget_set_size_request(logo, 212, 27);
        gtk_widget_set_margin_bottom(logo, 21);
        gtk_widget_set_margin_bottom(bars, 14);
        gtk_box_append(GTK_BOX(stack), logo);
        gtk_box_append(GTK_BOX(stack), bars);
        gtk_box_append(GTK_BOX(stack), label("The best way to create.", "title"));
        gtk_box_append(GTK_BOX(stack), label("Getting everything ready.", "detail"));
        content = stack;
    }
    gtk_widget_set_parent(content, glow);
    gtk_window_set_child(GTK_WINDOW(window), glow);
    gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv)
{
    int first = 1;
    if (argc >= 3 && strcmp(argv[1], "--stack") == 0) {
        stackLogo = argv[2];
        first = 3;
    }
    if (argc - first == 2) {
        size[0] = atoi(argv[first]);
        size[1] = atoi(argv[first + 1]);
    } else if (argc != first) {
        fprintf(stderr, "usage: bare_status [--stack LOGO] [WIDTH HEIGHT]\n");
        return 2;
    }
    GtkApplication* app = gtk_application_new("org.zorvanti.BareStatus", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    char* args[] = { argv[0], NULL };
    int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status;
}
