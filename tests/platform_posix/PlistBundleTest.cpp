/*
 * Builds a throwaway app folder for each test and reads it through PlistBundle, which is given
 * only the path of an executable. SetUp makes Contents/MacOS but neither Info.plist nor Resources,
 * so a test adds just the pieces it is about. The executable itself is not created, so the bundle
 * has to be found from its path.
 */
#include "platform/posix/PlistBundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class PlistBundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "zv-bundle-XXXXXX").string();
        // mkdtemp writes the name it chose into its argument, so the pattern must be a writable
        // string.
        m_root = mkdtemp(pattern.data());
        m_app = m_root / "Zorvanti Local.app";
        fs::create_directories(m_app / "Contents/MacOS");
    }
    void TearDown() override { fs::remove_all(m_root); }

    // The temporary stream closes at the end of the statement, so the file is complete before a
    // bundle is made.
    void writeInfo(const std::string& text) { std::ofstream(m_app / "Contents/Info.plist") << text; }

    fs::path m_root;
    fs::path m_app;
};

// One value each of string, integer and boolean type beside the identifier, so that a typed value
// can be told from a string.
constexpr const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.pennakor.zorvanti</string>
<key>CFBundleShortVersionString</key><string>1.5.0</string>
<key>CFBundleVersion</key><integer>42</integer>
<key>Flag</key><true/>
</dict></plist>)";

TEST_F(PlistBundleTest, ReadsTheInformationDictionaryAndFolders)
{
    writeInfo(kInfo);
    fs::create_directories(m_app / "Contents/Resources");
    zv::posix::PlistBundle bundle((m_app / "Contents/MacOS/zorvanti").string());
    EXPECT_EQ(bundle.identifier(), "com.pennakor.zorvanti");
    EXPECT_EQ(bundle.infoString("CFBundleShortVersionString"), "1.5.0");
    // Present but not a string.
    EXPECT_FALSE(bundle.infoString("CFBundleVersion").has_value());
    EXPECT_EQ(bundle.infoDictionary().at("CFBundleVersion"), 42);
    EXPECT_EQ(bundle.infoDictionary().at("Flag"), true);
    // From Contents/MacOS/zorvanti the bundle is the folder that holds Contents.
    EXPECT_EQ(bundle.bundlePath(), m_app.string());
    EXPECT_EQ(bundle.resourcePath(), (m_app / "Contents/Resources").string());
}

TEST_F(PlistBundleTest, MissingOrBrokenPieces)
{
    struct Case {
        const char* name;
        const char* info; // null: no file
    };
    const Case cases[] = {
        { "no plist", nullptr },
        { "not a plist", "{ this is not xml" },
        { "an array at the top", "<plist version=\"1.0\"><array><string>x</string></array></plist>" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rounds share one folder, so the file of the round before has to go or the null row
        // would read it. Removing a file that is not there is no error.
        fs::remove(m_app / "Contents/Info.plist");
        if (c.info)
            writeInfo(c.info);
        zv::posix::PlistBundle bundle((m_app / "Contents/MacOS/zorvanti").string());
        EXPECT_FALSE(bundle.identifier().has_value());
        // A null value could pass for empty too, so the type is checked on its own: callers get an
        // object even when nothing could be read.
        EXPECT_TRUE(bundle.infoDictionary().is_object());
        EXPECT_TRUE(bundle.infoDictionary().empty());
        // No Resources folder was made.
        EXPECT_FALSE(bundle.resourcePath().has_value());
    }
}

TEST_F(PlistBundleTest, AnExecutableOutsideABundle)
{
    zv::posix::PlistBundle bundle((m_root / "bin/zorvanti").string());
    // Without the Contents/MacOS layout the bundle path is simply the folder of the executable,
    // here one that does not exist on disk.
    EXPECT_EQ(bundle.bundlePath(), (m_root / "bin").string());
    EXPECT_FALSE(bundle.resourcePath().has_value());
    EXPECT_FALSE(bundle.identifier().has_value());
}

} // namespace
