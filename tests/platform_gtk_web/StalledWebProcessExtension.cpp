// A web-process extension that keeps its web process from coming up, as a web process that hangs
// opening the display would: initialising it blocks while the file "hold" lies beside the module.
// Only the stalled-load test loads it; the test removes the file when it is done, and the web
// process then goes on, finds its application gone and ends.
#include <webkit/webkit-web-process-extension.h>

#include <dlfcn.h>
#include <string>
#include <unistd.h>

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize(WebKitWebProcessExtension*)
{
    Dl_info module {};
    if (!dladdr(reinterpret_cast<void*>(&webkit_web_process_extension_initialize), &module) || !module.dli_fname)
        return;
    std::string hold = module.dli_fname;
    hold = hold.substr(0, hold.rfind('/') + 1) + "hold";
    // Bounded, so that a hold file left behind by a crashed test cannot keep a process for ever.
    for (int tick = 0; tick < 1200 && access(hold.c_str(), F_OK) == 0; ++tick)
        usleep(50 * 1000);
}
