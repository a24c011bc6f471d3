/*
 * Locates the running executable and hands ZorvantiMain two GTK platform factories, which stay
 * uncalled until it has picked a mode.
 */
#include "app/ZorvantiMain.h"
#include "platform/gtk/GtkHelperPlatform.h"
#include "platform/gtk/GtkPlatform.h"
#include "platform/posix/PlistBundle.h"

int main(int argc, char** argv)
{
    auto executable = zv::posix::PlistBundle::currentExecutablePath();
    zv::ZorvantiMain::Backends backends;
    backends.application = [executable] {
        auto identifier = zv::posix::PlistBundle(executable).identifier().value_or(ZV_BUNDLE_IDENTIFIER);
        return zv::gtk::makeGtkPlatform(identifier, executable);
    };
    backends.helper = [executable] { return zv::gtk::makeGtkHelperPlatform(executable); };
    // Without a CFBundleVersion, appFolder stays empty and ZorvantiMain::main skips the
    // unfinished-install check.
    if (zv::posix::PlistBundle bundle(executable); bundle.infoString("CFBundleVersion"))
        backends.appFolder = bundle.bundlePath();
    return zv::ZorvantiMain::main(argc, argv, backends);
}
