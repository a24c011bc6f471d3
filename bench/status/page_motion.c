/* The editor page in motion, for choosing the window renderer: one window of the main window's
 * size holding one web view that shows a long page which scrolls by itself every frame while a
 * row of elements animates (transforms and opacity, as the editor's own transitions do).
 *
 * Usage: page_motion [WIDTH HEIGHT]
 * Runs until it is terminated. */
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Opens one window whose web view loads a built-in page that keeps moving through its own script
   and CSS. main stores the size and hands control to the application, whose activate signal builds
   the window from that size, so the size must be set before the run starts. */
static int size[2] = { 1380, 900 };

/* The 60 rows of 4 cards are 160 px each (120 high, 24 card padding, 16 row padding), 9656 px with
   the header. In a view 900 px high, scrolling 3 px a frame jumps back to the top after about 2918
   frames. The sixth chip matches both delay rules and takes the later one, 0.6 s. */
static const char* const kPage
    = "<!doctype html><html><head><style>"
      "body { margin: 0; background: rgb(16, 17, 19); color: #ddd; font: 14px sans-serif; }"
      "header { position: sticky; top: 0; height: 56px; background: rgba(30, 31, 36, 0.92);"
      "  display: flex; gap: 12px; align-items: center; padding: 0 16px; }"
      ".chip { width: 90px; height: 28px; border-radius: 14px; background: rgb(148, 110, 255);"
      "  animation: pulse 1.2s ease-in-out infinite alternate; }"
      ".chip:nth-child(2n) { animation-delay: 0.3s; } .chip:nth-child(3n) { animation-delay: 0.6s; }"
      "@keyframes pulse { from { transform: scale(0.9); opacity: 0.6; } to { transform: scale(1.05); opacity: 1; } }"
      ".row { display: flex; gap: 12px; padding: 8px 16px; }"
      ".card { flex: 1; height: 120px; border-radius: 10px; background: rgb(36, 37, 43); padding: 12px; }"
      "</style></head><body><header>"
      "<div class=chip></div><div class=chip></div><div class=chip></div><div class=chip></div>"
      "<div class=chip></div><div class=chip></div></header><main id=main></main><script>"
      "const main = document.getElementById('main');"
      "for (let i = 0; i < 60; ++i) {"
      "  const row = document.createElement('div'); row.className = 'row';"
      "  for (let j = 0; j < 4; ++j) {"
      "    const card = document.createElement('div'); card.className = 'card';"
      "    card.textContent = 'Clip ' + (i * 4 + j) + ' · 00:0' + (j + 1) + ':2' + (i % 10) + ' · dubbed, exported';"
      "    row.appendChild(card);"
      "  }"
      "  main.appendChild(row);"
      "}"
      "const step = () => {"
      "  if (window.scrollY + innerHeight >= document.body.scrollHeight - 4) window.scrollTo(0, 0);"
      "  else window.scrollBy(0, 3);"
      "  requestAnimationFrame(step);"
      "};"
      "requestAnimationFrame(step);"
      "</script></body></html>";

static void activate(GtkApplication* app, gpointer data)
{
    (void)data;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), size[0], size[1]);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    gtk_window_present(GTK_WINDOW(window));
    /* The markup is all inline, so nothing is fetched; the last argument only gives the page its
       base URL and origin. */
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "http://127.0.0.1/");
}

int main(int argc, char** argv)
{
    if (argc == 3) {
        size[0] = atoi(argv[1]);
        size[1] = atoi(argv[2]);
    } else if (argc != 1) {
        fprintf(stderr, "usage: page_motion [WIDTH HEIGHT]\n");
        return 2;
    }
    /* Non-unique, so each run opens its own window instead of activating an instance already
       running. */
    GtkApplication* app = gtk_application_new("org.zorvanti.PageMotion", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    /* Only the program name is passed on: GApplication would take WIDTH and HEIGHT for files to
       open, and fail. */
    char* args[] = { argv[0], NULL };
    int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status;
}
