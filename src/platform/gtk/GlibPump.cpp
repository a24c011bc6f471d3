/*
 * Runs one turn of GLib's default main context for callers.
 */
#include "GlibPump.h"

#include <glib.h>

namespace zv::gtk {

bool iterateMainContext(bool mayBlock)
{
    return g_main_context_iteration(nullptr, mayBlock ? TRUE : FALSE);
}

} // namespace zv::gtk
