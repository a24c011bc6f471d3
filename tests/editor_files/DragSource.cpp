// A second program that a drag starts from: a small window whose whole area drags the files named
// on the command line (a file list, as a file browser offers it), with --text a piece of plain
// text, or with --link a web address. It prints "ready" once its window is on screen and "ended"
// with the action the drop chose when the drag ends, and quits then or after 30 s.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

GMainLoop* g_loop = nullptr;
GdkContentProvider* g_content = nullptr;

GdkContentProvider* prepare(GtkDragSource*, double, double, gpointer)
{
    return GDK_CONTENT_PROVIDER(g_object_ref(g_content));
}

void dragEnded(GtkDragSource*, GdkDrag* drag, gboolean, gpointer)
{
    GdkDragAction action = gdk_drag_get_selected_action(drag);
    std::printf("ended %s\n",
        action == GDK_ACTION_COPY       ? "copy"
            : action == GDK_ACTION_MOVE ? "move"
            : action == GDK_ACTION_LINK ? "link"
                                        : "none");
    std::fflush(stdout);
    g_timeout_add_once(
        300, [](gpointer) { g_main_loop_quit(g_loop); }, nullptr);
}

void mapped(GtkWidget*, gpointer)
{
    // Printed from the loop once the first frame had a chance to reach the server.
    g_timeout_add_once(
        200,
        [](gpointer) {
            std::puts("ready");
            std::fflush(stdout);
        },
        nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init();
    // A file browser offers to copy or move files; text and links are offered for copying (WebKit
    // ends a drop it takes with every action the source offered, which GDK refuses when there are
    // several).
    GdkDragAction actions = GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE);
    if (argc >= 3 && std::strcmp(argv[1], "--text") == 0) {
        g_content = gdk_content_provider_new_typed(G_TYPE_STRING, argv[2]);
        actions = GDK_ACTION_COPY;
    } else if (argc >= 3 && std::strcmp(argv[1], "--link") == 0) {
        // A link as a browser offers it: a URI list and its text.
        std::string list = std::string(argv[2]) + "\r\n";
        GBytes* uris = g_bytes_new(list.data(), list.size());
        GBytes* text = g_bytes_new(argv[2], std::strlen(argv[2]));
        GdkContentProvider* parts[] = { gdk_content_provider_new_for_bytes("text/uri-list", uris),
            gdk_content_provider_new_for_bytes("text/plain;charset=utf-8", text) };
        g_content = gdk_content_provider_new_union(parts, 2);
        g_bytes_unref(uris);
        g_bytes_unref(text);
        actions = GDK_ACTION_COPY;
    } else {
        GSList* files = nullptr;
        for (int i = argc - 1; i >= 1; --i)
            files = g_slist_prepend(files, g_file_new_for_path(argv[i]));
        GdkFileList* list = gdk_file_list_new_from_list(files);
        g_content = gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, list);
        g_boxed_free(GDK_TYPE_FILE_LIST, list);
        g_slist_free_full(files, g_object_unref);
    }

    GtkWidget* window = gtk_window_new();
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
    GtkWidget* label = gtk_label_new("drag me");
    gtk_window_set_child(GTK_WINDOW(window), label);
    GtkDragSource* source = gtk_drag_source_new();
    gtk_drag_source_set_actions(source, actions);
    g_signal_connect(source, "prepare", G_CALLBACK(prepare), nullptr);
    g_signal_connect(source, "drag-end", G_CALLBACK(dragEnded), nullptr);
    gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
    g_signal_connect(window, "map", G_CALLBACK(mapped), nullptr);

    g_loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add_once(
        30000, [](gpointer) { g_main_loop_quit(g_loop); }, nullptr);
    gtk_window_present(GTK_WINDOW(window));
    g_main_loop_run(g_loop);
    g_main_loop_unref(g_loop);
    g_object_unref(g_content);
    return 0;
}
