/* Preloaded into a GTK program by the status screen benchmark: counts the frames the program
 * paints, in any window, and keeps the count in the file named by ZV_FRAME_COUNT_FILE (one
 * decimal number, rewritten in place after every frame). Removes itself from the environment so
 * that the program's child processes run without it. */
#define _GNU_SOURCE
#include <gtk/gtk.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int countFile = -1;
static guint64 frames;

static gboolean afterPaint(GSignalInvocationHint* hint, guint count, const GValue* values, gpointer data)
{
    (void)hint;
    (void)count;
    (void)values;
    (void)data;
    char line[32];
    int length = snprintf(line, sizeof line, "%20" G_GUINT64_FORMAT "\n", ++frames);
    if (pwrite(countFile, line, (size_t)length, 0) != length)
        return FALSE;
    return TRUE;
}

__attribute__((constructor)) static void start(void)
{
    const char* path = getenv("ZV_FRAME_COUNT_FILE");
    unsetenv("LD_PRELOAD");
    if (!path)
        return;
    countFile = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    unsetenv("ZV_FRAME_COUNT_FILE");
    if (countFile < 0)
        return;
    /* The class holds its signals once it exists; it stays for the life of the process. */
    g_type_class_ref(GDK_TYPE_FRAME_CLOCK);
    guint signal = g_signal_lookup("after-paint", GDK_TYPE_FRAME_CLOCK);
    g_signal_add_emission_hook(signal, 0, afterPaint, NULL, NULL);
}
