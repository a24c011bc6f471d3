// The single-instance lock of the real application when the session's runtime folder is missing.
#include "app/AppHarness.h"
#include "app/ProcessRunner.h"

#include <functional>

namespace zv {
namespace {

namespace fs = std::filesystem;

// Every entry below `folder`, sorted, with file contents; "" for folders.
std::map<std::string, std::string> contentsOf(const std::string& folder)
{
    std::map<std::string, std::string> contents;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        contents[it->path().string()] = it->is_regular_file() ? test::readFile(it->path().string()) : "";
    return contents;
}

// Copies of the application sharing one support folder, in a session whose XDG_RUNTIME_DIR names
// a folder that does not exist.
struct Session {
    Session()
    {
        support = temp.path() + "/support";
        cache = temp.path() + "/cache";
        // Under a regular file, so that nothing the session starts (dconf makes a missing runtime
        // folder) can make it before the test does.
        runtime = temp.path() + "/blocked/missing";
        test::writeFile(temp.path() + "/blocked", "");
        // A stored consent choice: the consent question would wait for a person.
        test::writeFile(temp.path() + "/ZORVANTI Diagnostics/consent.json", R"({"enabled": false})");
    }

    std::unique_ptr<test::ProcessRunner> start() const
    {
        return std::make_unique<test::ProcessRunner>(std::vector<std::string> { test::bundleExecutable() },
            std::vector<std::string> { "PNK_APP_SUPPORT=" + support, "G_DEBUG=fatal-criticals",
                "XDG_RUNTIME_DIR=" + runtime, "XDG_CACHE_HOME=" + cache, "XDG_STATE_HOME=" + temp.path() + "/state" });
    }

    // Waits (at most 30 s, or until the copy ends) until the copy has taken a lock in the folder of
    // the unset case and, unable to use the missing runtime folder, recorded its start failure.
    bool waitForStartFailureOf(test::ProcessRunner& copy)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto locked = [&] {
            for (const auto& name : test::namesIn(cache)) {
                if (name.ends_with(".lock") && test::readFile(cache + "/" + name) == std::to_string(copy.pid()) + "\n")
                    return true;
            }
            return false;
        };
        auto failed = [&] {
            auto report = nlohmann::json::parse(
                test::readFile(temp.path() + "/ZORVANTI Diagnostics/latest-native.json"), nullptr, false);
            return report.is_object() && report.value("event", "") == "startup_failed";
        };
        while (std::chrono::steady_clock::now() < deadline && !copy.waitFor(0.05)) {
            if (locked() && failed())
                return true;
        }
        return false;
    }

    // What the application keeps: the support folder and the diagnostics folder.
    std::map<std::string, std::string> kept() const
    {
        auto contents = contentsOf(support);
        contents.merge(contentsOf(temp.path() + "/ZORVANTI Diagnostics"));
        return contents;
    }

    test::TempFolder temp;
    std::string support;
    std::string cache;
    std::string runtime;
};

TEST(SingleInstanceProcessTest, WithTheRuntimeFolderMissingTheLockFallsBackAndASecondCopyEnds)
{
    // The missing folder may stay missing, or appear before the second copy starts (something of
    // the session makes it): the second copy then takes the lock there and must still find the first.
    for (bool appears : { false, true }) {
        SCOPED_TRACE(appears ? "the runtime folder appears meanwhile" : "the runtime folder stays missing");
        Session session;
        auto first = session.start();
        ASSERT_TRUE(session.waitForStartFailureOf(*first))
            << "the first copy took no lock where the unset case puts it";
        if (appears) {
            fs::remove(session.temp.path() + "/blocked");
            fs::create_directories(session.runtime);
            fs::permissions(session.runtime, fs::perms::owner_all);
        }
        auto before = session.kept();

        auto second = session.start();
        auto status = second->waitFor(20);

        ASSERT_TRUE(status) << "a second copy kept running beside the first";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        EXPECT_FALSE(first->waitFor(0)) << "the first copy ended";
        // The second copy touched neither the support folder nor the diagnostics folder.
        EXPECT_EQ(session.kept(), before);
        first->signal(SIGTERM);
        EXPECT_TRUE(first->waitFor(20));
    }
}

TEST(SingleInstanceProcessTest, WithNoPlaceForTheLockTheApplicationEndsWithoutStarting)
{
    Session session;
    // The fallback folder cannot be made either.
    test::writeFile(session.cache, "not a folder");
    auto before = session.kept();

    auto copy = session.start();
    auto status = copy->waitFor(20);

    ASSERT_TRUE(status) << "the application ran without a lock";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(session.kept(), before);
}

} // namespace
} // namespace zv
