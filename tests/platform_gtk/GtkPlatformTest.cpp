/*
 * Builds the whole GTK platform around a made-up executable path and checks that its bundle,
 * system, loop, window and HTTP services answer.
 */
#include "platform/gtk/GtkPlatform.h"
#include "GtkTestSupport.h"

#include <unistd.h>

using namespace zv;

TEST(GtkPlatformTest, HandsOutWorkingServices)
{
    gtk::testing::TemporaryFolder folder;
    std::string executable = folder.path() + "/Zorvanti.app/Contents/MacOS/zorvanti";
    auto platform = gtk::makeGtkPlatform("com.pennakor.zorvanti.tests", executable);
    ASSERT_NE(platform, nullptr);
    EXPECT_EQ(platform->bundle().executablePath(), executable);
    EXPECT_EQ(platform->system().processIdentifier(), getpid());

    bool posted = false;
    platform->loop().post([&] { posted = true; });
    // The posted closure writes to a local, so it must run before the test returns.
    EXPECT_TRUE(gtk::testing::runUntil([&] { return posted; }));

    EXPECT_NE(platform->makeWindow(), nullptr);
    EXPECT_NE(platform->makeHttpSession(platform::HttpConfiguration {}), nullptr);
}
