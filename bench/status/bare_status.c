/* The bare platform for the status screen benchmark: a plain GTK window showing the status
 * screen's background, violet glow and seven waving bars the way GTK offers them out of the box
 * (style sheet backgrounds and animations), and nothing else.
 *
 * Usage: bare_status [--stack LOGO] [WIDTH HEIGHT]
 * With --stack, the bars sit in a centred column of the status screen's width together with the
 * screen's other content (the logo from the file LOGO, a title and a detail line), to tell what the
 * bars cost from what that content costs. Runs until it is terminated. */
#include <gtk/gtk.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Same colours, sizes and timing as the shell's status screen. */
static const char* const kStyle
    = "window.bare { background-color: rgb(16, 17, 19); }"
      ".glow { background-image: radial-gradient(ellipse farthest-side at center,"
      "   rgba(148, 110, 255, 0.16), rgba(148, 110, 255, 0));"
      "  background-size: 760px 560px; background-position: center; background-repeat: no-repeat; }"
      ".title { font-size: 23px; font-weight: 500; color: white; }"
      ".detail { font-size: 13px; color: rgb(158, 158, 158); }"
      ".bar { min-width: 0; min-height: 0; background-color: rgb(179, 161, 255); border-radius: 2.5px; }"
      "@keyframes wave { from { transform: scaleY(0.35); } to { transform: scaleY(1); } }"
      ".bar0 { animation: wave 0.65s ease-in-out 0s infinite alternate; }"
      ".bar1 { animation: wave 0.80s ease-in-out 0.1s infinite alternate; }"
      ".bar2 { animation: wave 0.95s ease-in-out 0.2s infinite alternate; }"
      ".bar3 { animation: wave 0.65s ease-in-out 0.3s infinite alternate; }"
      ".bar4 { animation: wave 0.80s ease-in-out 0.4s infinite alternate; }"
      ".bar5 { animation: wave 0.95s ease-in-out 0.5s infinite alternate; }"
      ".bar6 { animation: wave 0.65s ease-in-out 0.6s infinite alternate; }";

static const int kBarHeights[7] = { 12, 22, 35, 48, 35, 22, 12 };

static int size[2] = { 1380, 900 };
static const char* stackLogo;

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

    GtkWidget* glow = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(glow, "glow");
    GtkWidget* bars = gtk_fixed_new();
    gtk_widget_set_size_request(bars, 116, 52);
    gtk_widget_set_halign(bars, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(bars, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(bars, TRUE);
    gtk_widget_set_vexpand(bars, TRUE);
    for (int i = 0; i < 7; ++i) {
        GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        char name[8];
        g_snprintf(name, sizeof name, "bar%d", i);
        gtk_widget_add_css_class(bar, "bar");
        gtk_widget_add_css_class(bar, name);
        gtk_widget_set_size_request(bar, 5, kBarHeights[i]);
        gtk_fixed_put(GTK_FIXED(bars), bar, 13 * i + 15, (52 - kBarHeights[i]) / 2.0);
    }
    if (stackLogo) {
        GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
        gtk_widget_set_size_request(stack, 440, -1);
        gtk_widget_set_halign(stack, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(stack, GTK_ALIGN_CENTER);
        gtk_widget_set_hexpand(stack, TRUE);
        gtk_widget_set_vexpand(stack, TRUE);
        gtk_widget_set_hexpand(bars, FALSE);
        gtk_widget_set_vexpand(bars, FALSE);
        GtkWidget* logo = gtk_picture_new_for_filename(stackLogo);
        gtk_widget_set_size_request(logo, 212, 27);
        gtk_widget_set_margin_bottom(logo, 21);
        gtk_widget_set_margin_bottom(bars, 14);
        gtk_box_append(GTK_BOX(stack), logo);
        gtk_box_append(GTK_BOX(stack), bars);
        gtk_box_append(GTK_BOX(stack), label("The best way to create.", "title"));
        gtk_box_append(GTK_BOX(stack), label("Getting everything ready.", "detail"));
        gtk_box_append(GTK_BOX(glow), stack);
    } else {
        gtk_box_append(GTK_BOX(glow), bars);
    }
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
