/* The bare platform for the start-up benchmark: one window with one web view that loads the
 * development editor page as soon as the engine's handshake file appears, and nothing else. Like
 * the shell, it starts the engine itself once its window is shown (when given the engine's command)
 * and polls for the handshake every 10 ms.
 *
 * Usage: bare_webview <runtime folder> [ENGINE ARGUMENT...]
 * The engine runs in the runtime folder with "--parent-pid" and this process's id appended.
 * Prints "rss_kb <n>" two seconds after the page finished loading, then exits. */
#include <gtk/gtk.h>
#include <json-glib/json-glib.h>
#include <webkit/webkit.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* runtimeDir;
static char** engineCommand;
static int engineArguments;
static GtkWidget* webView;
static gboolean loading;

static void printRss(void)
{
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    while (status && fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmRSS:", 6) == 0)
            printf("rss_kb %ld\n", strtol(line + 6, NULL, 10));
        else if (strncmp(line, "RssAnon:", 8) == 0 || strncmp(line, "RssFile:", 8) == 0)
            fprintf(stderr, "  bare: %s", line);
    }
    fflush(stdout);
    if (status)
        fclose(status);
}

static gboolean finish(gpointer data)
{
    (void)data;
    printRss();
    g_application_quit(g_application_get_default());
    return G_SOURCE_REMOVE;
}

static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    (void)view;
    (void)data;
    if (event == WEBKIT_LOAD_FINISHED)
        g_timeout_add_seconds(2, finish, NULL);
}

static gboolean poll(gpointer data)
{
    (void)data;
    if (loading)
        return G_SOURCE_REMOVE;
    g_autofree char* path = g_build_filename(runtimeDir, "launch.json", NULL);
    g_autoptr(JsonParser) parser = json_parser_new();
    if (!json_parser_load_from_file(parser, path, NULL))
        return G_SOURCE_CONTINUE;
    JsonObject* object = json_node_get_object(json_parser_get_root(parser));
    if (!object || !json_object_has_member(object, "port") || !json_object_has_member(object, "token"))
        return G_SOURCE_CONTINUE;
    g_autofree char* url = g_strdup_printf("http://127.0.0.1:%" G_GINT64_FORMAT "/?launch=BENCH#token=%s",
        json_object_get_int_member(object, "port"), json_object_get_string_member(object, "token"));
    loading = TRUE;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(webView), url);
    return G_SOURCE_REMOVE;
}

static void activate(GtkApplication* app, gpointer data)
{
    (void)data;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1380, 900);
    webView = webkit_web_view_new();
    g_signal_connect(webView, "load-changed", G_CALLBACK(loadChanged), NULL);
    gtk_window_set_child(GTK_WINDOW(window), webView);
    gtk_window_present(GTK_WINDOW(window));
    if (engineArguments > 0) {
        g_autofree char* parent = g_strdup_printf("%d", (int)getpid());
        GPtrArray* command = g_ptr_array_new();
        for (int i = 0; i < engineArguments; ++i)
            g_ptr_array_add(command, engineCommand[i]);
        g_ptr_array_add(command, (gpointer) "--parent-pid");
        g_ptr_array_add(command, parent);
        g_ptr_array_add(command, NULL);
        GError* error = NULL;
        if (!g_spawn_async(
                runtimeDir, (char**)command->pdata, NULL, G_SPAWN_STDOUT_TO_DEV_NULL, NULL, NULL, NULL, &error)) {
            fprintf(stderr, "bare_webview: the engine did not start: %s\n", error->message);
            g_error_free(error);
        }
        g_ptr_array_free(command, TRUE);
    }
    g_timeout_add(10, poll, NULL);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bare_webview <runtime folder> [ENGINE ARGUMENT...]\n");
        return 2;
    }
    runtimeDir = argv[1];
    engineCommand = argv + 2;
    engineArguments = argc - 2;
    GtkApplication* app = gtk_application_new("org.zorvanti.BareWebView", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    char* args[] = { argv[0], NULL };
    int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status;
}
