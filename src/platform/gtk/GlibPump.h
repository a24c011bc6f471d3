#pragma once

namespace zv::gtk {

// Runs one iteration of the GLib default main context: dispatches whatever is ready (timers,
// sockets, idle work) and, when `mayBlock` is true, first waits for something to become ready.
// Returns whether anything was dispatched. Tests that drive a virtual clock use this to let real
// network I/O on the default context make progress; it includes no toolkit header.
bool iterateMainContext(bool mayBlock);

} // namespace zv::gtk
