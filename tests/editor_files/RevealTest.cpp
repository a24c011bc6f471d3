// Revealing a saved export on the real backend: the file manager is asked over a private session
// bus, and without one on the bus the export's folder is opened with the default application for
// folders, here a spy that writes down what it was given.
#include "platform/gtk/GtkWorkspace.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the default GLib main context until `done` holds, and returns false once `seconds` have
// passed. The condition is tested before the clock, so one that already holds succeeds without
// dispatching anything. With a condition that stays false this becomes a plain wait during which
// callbacks still run, which is how the tests give an unwanted extra effect time to appear.
bool pumpUntil(const std::function<bool()>& done, double seconds = 10)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        // The iteration must not block, or an idle bus would keep the loop from looking at the
        // deadline. The 2 ms sleep stops it from spinning when nothing was dispatched.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
    return true;
}

// A file that doesn't exist reads as an empty string, so a spy that hasn't been called yet looks
// like one with an empty log.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// GDBus checks incoming calls against this description, so the handler gets only ShowItems, with
// an array of strings and a string.
constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startupId" direction="in"/></method>
  </interface>
</node>)";

// A private session bus with a stand-in file manager that can come and go.
class RevealTest : public testing::Test {
protected:
    // Runs once for the whole suite. The environment has to be in place before GIO first looks up
    // applications or the session bus, because GLib keeps the directories it found the first time.
    static void SetUpTestSuite()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/zv-reveal-XXXXXX";
        s_root = ::mkdtemp(pattern);
        // A default application for folders that only writes down its argument.
        s_spyLog = s_root + "/opened.txt";
        // The script appends, so several launches leave one line each.
        writeFile(s_root + "/spy.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + s_spyLog + "'\n");
        fs::permissions(s_root + "/spy.sh", fs::perms::owner_all);
        writeFile(s_root + "/data/applications/zv-folder-spy.desktop",
            "[Desktop Entry]\nType=Application\nName=Folder spy\nExec=" + s_root
                + "/spy.sh %u\nMimeType=inode/directory;\n");
        writeFile(s_root + "/config/mimeapps.list", "[Default Applications]\ninode/directory=zv-folder-spy.desktop\n");
        g_setenv("XDG_DATA_HOME", (s_root + "/data").c_str(), TRUE);
        g_setenv("XDG_CONFIG_HOME", (s_root + "/config").c_str(), TRUE);
        // Points at a folder that isn't created, which hides the applications installed on the
        // machine. Otherwise a text editor or browser found there could open what the last test
        // expects to fail.
        g_setenv("XDG_DATA_DIRS", (s_root + "/none").c_str(), TRUE);

        // The bus, started before anything in this process connects to a session bus.
        gchar* argv[] = { const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
            const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address"), nullptr };
        int out = -1;
        // --nofork keeps the daemon as the direct child, so s_busPid is the process to signal
        // later, and DO_NOT_REAP_CHILD leaves it for waitpid. Its standard output comes back
        // through `out`.
        ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &s_busPid, nullptr, &out,
            nullptr, nullptr));
        std::string address;
        char c;
        // Blocks until the daemon has printed its address line. If it exits first, read returns 0
        // and an address that is still empty is caught by the assertion below.
        while (::read(out, &c, 1) == 1 && c != '\n')
            address += c;
        ::close(out);
        ASSERT_FALSE(address.empty());
        g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
        s_node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
    }

    // Also runs when the setup stopped at an assertion, hence the checks for a missing node and
    // process id.
    static void TearDownTestSuite()
    {
        if (s_node)
            g_dbus_node_info_unref(s_node);
        if (s_busPid > 0) {
            ::kill(s_busPid, SIGTERM);
            ::waitpid(s_busPid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(s_root, ignored);
    }

    // Each test starts without a spy log and with its own export folder. The space in the folder's
    // name makes its URI need escaping.
    void SetUp() override
    {
        ::unlink(s_spyLog.c_str());
        m_exports = s_root + "/Exports " + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_exports);
    }

    // Puts the stand-in file manager on the bus and waits until it owns its name.
    void startFileManager()
    {
        // A connection of its own, apart from the shared one GIO hands out, so the teardown can
        // close it. The message bus flag makes GIO send the Hello call that gets it a unique name
        // on the bus.
        m_service = g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_TRUE(m_service);
        static const GDBusInterfaceVTable vtable
            = { [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                   auto* self = static_cast<RevealTest*>(data);
                   if (g_strcmp0(method, "ShowItems") == 0) {
                       // `as` yields an iterator that must be freed, while `&s` only borrows each
                       // string from the parameters; push_back copies them.
                       GVariantIter* uris = nullptr;
                       const gchar* startup = nullptr;
                       g_variant_get(parameters, "(as&s)", &uris, &startup);
                       const gchar* uri = nullptr;
                       while (g_variant_iter_next(uris, "&s", &uri))
                           self->m_shown.push_back(uri);
                       g_variant_iter_free(uris);
                   }
                   g_dbus_method_invocation_return_value(invocation, nullptr);
               },
                  nullptr, nullptr, {} };
        // The object is registered before the name is requested, so a caller that finds the name
        // can already reach ShowItems. An id of 0 means that the registration failed.
        ASSERT_NE(g_dbus_connection_register_object(m_service, "/org/freedesktop/FileManager1", s_node->interfaces[0],
                      &vtable, this, nullptr, nullptr),
            0u);
        // The callback writes to this local through a pointer, so the function pumps until the
        // name is acquired.
        bool owned = false;
        m_nameOwner = g_bus_own_name_on_connection(
            m_service, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; }, nullptr, &owned,
            nullptr);
        ASSERT_TRUE(pumpUntil([&] { return owned; }));
    }

    void TearDown() override
    {
        // The name is given up while its connection is still open. Tests that ran without a file
        // manager have neither.
        if (m_nameOwner)
            g_bus_unown_name(m_nameOwner);
        if (m_service) {
            g_dbus_connection_close_sync(m_service, nullptr, nullptr);
            g_object_unref(m_service);
        }
    }

    std::vector<std::string> openedFolders() const
    {
        std::vector<std::string> lines;
        std::istringstream text(readFile(s_spyLog));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

    // Builds the expected URI with GIO: a path ending in `/mix #1.wav` gives one ending in
    // `/mix%20%231.wav`. The string from g_file_get_uri is the caller's to free.
    static std::string uriOf(const std::string& path)
    {
        GFile* file = g_file_new_for_path(path.c_str());
        char* uri = g_file_get_uri(file);
        std::string result = uri;
        g_free(uri);
        g_object_unref(file);
        return result;
    }

    static inline std::string s_root;
    static inline std::string s_spyLog;
    static inline GPid s_busPid = 0;
    static inline GDBusNodeInfo* s_node = nullptr;
    std::string m_exports;
    GDBusConnection* m_service = nullptr;
    guint m_nameOwner = 0;
    std::vector<std::string> m_shown;
};

TEST_F(RevealTest, FileManagerOnTheBusShowsTheSavedFileSelected)
{
    startFileManager();
    // An unescaped `#` would turn the rest of the name into a URI fragment, so this name shows
    // whether the path was escaped.
    auto file = m_exports + "/mix #1.wav";
    writeFile(file, "x");
    zv::gtk::GtkWorkspace workspace;

    workspace.revealPaths({ file });

    ASSERT_TRUE(pumpUntil([&] { return !m_shown.empty(); }));
    EXPECT_EQ(m_shown, std::vector<std::string> { uriOf(file) });
    // The file manager has been asked by now; this half second lets a folder launch show up if one
    // were made as well.
    pumpUntil([] { return false; }, 0.5);
    EXPECT_TRUE(openedFolders().empty());
}

TEST_F(RevealTest, WithoutAFileManagerTheFoldersOfTheFilesAreOpened)
{
    auto first = m_exports + "/a.wav";
    auto second = m_exports + "/b.wav";
    auto other = m_exports + "/sub/c.wav";
    for (const auto& path : { first, second, other })
        writeFile(path, "x");
    zv::gtk::GtkWorkspace workspace;

    workspace.revealPaths({ first, second, other });

    ASSERT_TRUE(pumpUntil([&] { return openedFolders().size() >= 2; }));
    // a.wav and b.wav share a folder, so three files must give two launches. A third one would
    // arrive during this wait.
    pumpUntil([] { return false; }, 0.5);
    auto opened = openedFolders();
    // The spy may be handed a URI or a path, as its desktop entry's %u allows.
    for (auto& entry : opened) {
        if (entry.starts_with("/"))
            entry = uriOf(entry);
    }
    // The launches are separate processes, so their lines can land in either order.
    std::sort(opened.begin(), opened.end());
    std::vector<std::string> expected { uriOf(m_exports), uriOf(m_exports + "/sub") };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
    EXPECT_TRUE(m_shown.empty());
}

TEST_F(RevealTest, WhatNoApplicationOpensIsReportedWithTheSystemsReason)
{
    // Only folders have an application here: a text file, a web link and a mail link have none.
    auto notes = m_exports + "/notes.txt";
    writeFile(notes, "x");
    zv::gtk::GtkWorkspace workspace;
    std::map<std::string, zv::platform::Error> failures;
    // Failures come through this handler rather than a return value, so it is set before anything
    // is opened.
    workspace.setOpenFailureHandler(
        [&](const std::string& target, const zv::platform::Error& error) { failures.emplace(target, error); });

    workspace.openPath(notes);
    workspace.openUrl("https://example.invalid/help");
    workspace.openUrl("mailto:support@example.invalid?subject=Hello");
    // The folder is the one target that has an application: it must reach the spy and stay out of
    // `failures`.
    workspace.openPath(m_exports);

    ASSERT_TRUE(pumpUntil([&] { return failures.size() >= 3 && !openedFolders().empty(); }));
    std::vector<std::string> targets;
    for (const auto& [target, error] : failures) {
        targets.push_back(target);
        EXPECT_FALSE(error.localizedDescription.empty()) << target;
    }
    // The map sorts its keys, so the order in which failures arrived doesn't matter: the path's
    // `/` sorts before `h`, and `h` before `m`.
    EXPECT_EQ(targets,
        (std::vector<std::string> {
            notes, "https://example.invalid/help", "mailto:support@example.invalid?subject=Hello" }));
}

} // namespace
