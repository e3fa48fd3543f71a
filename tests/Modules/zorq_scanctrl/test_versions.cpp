// "engines.xml": versions written into the agent's file, checked with
// xmllint, never by reading it back through tinyxml2.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "scanctrl.h"
#include "zorq_test_support.h"

namespace {

// Runs the version writer on an engines.xml in a temporary directory and judges the result from
// outside, with shell tools and plain text searches. The fixture sets the engine version first,
// because the writer is given no version by the tests. One test covers a file that gets updated,
// the other covers input that must stay untouched.
int Shell(const std::string &cmd) { return system(cmd.c_str()); }

class Versions : public ::testing::Test {
 protected:
  void SetUp() override { SetScanEngineVersion("6.500.1001"); }
  std::string File() const { return cwd_.Path("engines.xml"); }
  TempCwd cwd_;
};

TEST_F(Versions, KnownEnginesGetTheirVersionTheRestStaysAsItWas) {
  WriteFile(File(),
            "<?xml version=\"1.0\"?>\n<Engines>\n  <Engine soname=\"liborlx.so\" version=\"1.0\"/>\n"
            "  <Engine soname=\"libother.so\" note=\"x\">text</Engine>\n  <Plain/>\n</Engines>\n");
  WriteEngineVersions(nullptr);
  const std::string f = File();
  EXPECT_EQ(Shell("xmllint --noout " + f), 0);
  // The version replaced, not doubled.
  EXPECT_EQ(Shell("test \"$(xmllint --xpath 'string(/Engines/Engine[@soname=\"liborlx.so\"]/@version)' " + f +
                  ")\" = 6.500.1001"),
            0);
  // grep -o prints one line per match, so a doubled attribute, or one added to another element,
  // would raise the count above 2.
  EXPECT_EQ(Shell("test \"$(grep -o 'version=' " + f + " | wc -l)\" = 2"), 0);  // declaration + one attribute
  // An element without a known soname keeps its attributes and text.
  EXPECT_EQ(Shell("xmllint --xpath '/Engines/Engine[@soname=\"libother.so\"]' " + f + " > " + cwd_.Path("got")), 0);
  EXPECT_NE(ReadFile(cwd_.Path("got")).find("<Engine soname=\"libother.so\" note=\"x\">text</Engine>"),
            std::string::npos);
  EXPECT_FALSE(FileExists(f + ".tmp"));
}

TEST_F(Versions, WrongRootsAndDamagedFilesAreLeftAlone) {
  // Both wrong roots contain the word Engines, so a substring match on the name would fail here;
  // the third text breaks off inside a tag.
  for (const char *text : {"<XEngines><E soname=\"liborlx.so\"/></XEngines>\n",
                           "<Engines2><E soname=\"liborlx.so\"/></Engines2>\n", "<Engines><E soname="}) {
    WriteFile(File(), text);
    WriteFile(cwd_.Path("kept"), text);
    LogCapture log;
    WriteEngineVersions(nullptr);
    EXPECT_EQ(Shell("cmp -s " + File() + " " + cwd_.Path("kept")), 0) << text;
    EXPECT_TRUE(log.Has("Invalid root element") || log.Has("Parse engines.xml failed, rc=")) << text;
  }
  // A missing file is logged as a parse failure and must not be created.
  unlink(File().c_str());
  LogCapture log;
  WriteEngineVersions(nullptr);
  EXPECT_FALSE(FileExists(File()));
  EXPECT_TRUE(log.Has("Parse engines.xml failed, rc="));
}

}  // namespace
