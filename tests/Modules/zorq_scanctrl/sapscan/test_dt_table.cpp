// Data-type table: the built-in rows, the override file and its dump.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dt_table.h"
#include "sapscan_test_util.h"
#include "sapscan_testing.h"

namespace {

// Loads override files into the global data-type table and checks the rows, their count, the log
// and the dump written back. Tests that need input write it to a private temporary directory, hand
// the path to InitDataTypeTable and inspect DataTypeTable, g_ulNumOfDtTable and row(). The table
// is process-wide state, so TearDown resets it for the next test. After a reset, a null path or an
// absent file the table pointer equals g_dt_builtin_rows, which is how tests tell the built-in
// rows from a loaded copy.
class DtTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sapscan_dt_XXXXXX";
    // mkdtemp fills in the X characters in place, so the template must be a writable array. A
    // fatal failure here keeps the test body from running without a directory.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    ResetDataTypeTable();
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  // Replaces any earlier file of that name. Binary mode keeps CR LF as given, and the temporary
  // stream closes at the end of its statement, so the file is complete before the path is
  // returned.
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Returns the first match in table order, or null. A subtype of -1 is compared literally, not as
  // a wildcard. The pointer goes into the live table, so look the row up again after a load or
  // reset.
  static const dt_row_t *row(int32_t type, int32_t subtype) {
    for (int32_t i = 0; i < g_ulNumOfDtTable; ++i)
      if (DataTypeTable[i].type == type && DataTypeTable[i].subtype == subtype) return &DataTypeTable[i];
    return nullptr;
  }
  std::string dir_;
};

TEST_F(DtTable, BuiltInRows) {
  // Fatal on purpose: the loop below runs over a fixed 220 rows and needs them all to exist.
  ASSERT_EQ(220, g_ulNumOfDtTable);
  EXPECT_EQ(-2, DataTypeTable[0].type);
  EXPECT_STREQ("unknown/unknown", DataTypeTable[0].mime);
  int octet = 0;
  for (int i = 0; i < 220; ++i)
    octet += strcmp(DataTypeTable[i].mime, "application/octet-stream") == 0 &&
             strcmp(DataTypeTable[i].ext, "*") == 0 && strcmp(DataTypeTable[i].compat, "*") == 0;
  EXPECT_EQ(124, octet);
  // A specific subtype comes before the any-subtype row of its type.
  EXPECT_EQ(31, row(28, 1) - DataTypeTable);
  EXPECT_EQ(32, row(28, -1) - DataTypeTable);
  EXPECT_STREQ(";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;", row(28, 1)->compat);
  EXPECT_STREQ(";txt;msg;", row(18, -1)->compat);
  EXPECT_STREQ(";csv;txt;", row(-1, 16)->compat);
  EXPECT_STREQ("font/ttf", DataTypeTable[219].mime);
  EXPECT_EQ(1006, DataTypeTable[219].type);
}

TEST_F(DtTable, OverrideFile) {
  struct Case {
    std::string text;
    int32_t rows;
    int32_t type, subtype;  // the row to look at
    const char *mime, *ext, *compat;  // null: the row is absent
  };
  const std::string hdr = "[DataTypeTable]\n";
  // A type and subtype already in the table replace that row, so 6005/-1 leaves 220 rows; the new
  // 7777/-1 makes 221. The extension lists are lowercased (";GIF;" becomes ";gif;") while the MIME
  // text keeps its case ("Text/X"). A row with too few fields ends the load: rows above it stay,
  // rows below it are not read.
  const std::vector<Case> cases = {
      {hdr + "6005\t-1\timage/gif\t;GIF;\t;gif;\n", 220, 6005, -1, "image/gif", ";gif;", ";gif;"},
      {hdr + "7777\t-1\tapplication/x-test\t;tst;\t;tst;\n", 221, 7777, -1, "application/x-test", ";tst;", ";tst;"},
      {hdr + "7777\t\t\t-1\t\tText/X\t;A;\t\t;B;\r\n", 221, 7777, -1, "Text/X", ";a;", ";b;"},  // TAB runs, CR LF
      {hdr + "7777\t-1\tt/x\t;a;\t;b;", 221, 7777, -1, "t/x", ";a;", ";b;"},                  // no final newline
      {"[datatypetable]\n\n7777\t-1\tt/x\t;a;\t;b;\n", 221, 7777, -1, "t/x", ";a;", ";b;"},
      {"7777\t-1\tt/x\t;a;\t;b;\n" + hdr, 220, 7777, -1, nullptr, nullptr, nullptr},  // before any header
      {hdr + "abc\t-1\tt/x\t;a;\t;b;\n", 221, 0, -1, "t/x", ";a;", ";b;"},               // not a number: 0
      {hdr + "1\t2\ttext/plain\n7777\t-1\tt/x\t;a;\t;b;\n", 220, 7777, -1, nullptr, nullptr, nullptr},
      {hdr + "7777\t-1\tt/x\t;a;\t;b;\n1\t2\ttext/plain\n7778\t-1\tt/y\t;a;\t;b;\n", 221, 7777, -1, "t/x", ";a;",
       ";b;"},
      {"[NqaObjectTypeTable]\n7777\t-1\tt/x\t;a;\t;b;\n" + hdr + "7778\t-1\tt/y\t;c;\t;d;\n", 221, 7778, -1, "t/y",
       ";c;", ";d;"},
      {hdr + "7778\t-1\tt/y\t;a;\t;b;" + std::string(5000, 'x') + "\t1\n7779\t-1\tt/z\t;a;\t;b;\n", 222, 7779, -1,
       "t/z", ";a;", ";b;"},  // a long line is cut, its rest skipped, not read as a line
  };
  // There is no reset between cases, so each load has to start again from the built-in rows: the
  // sixth case expects 220 straight after the fifth left 221.
  for (const Case &c : cases) {
    InitDataTypeTable(write("dt.ini", c.text).c_str());
    EXPECT_EQ(c.rows, g_ulNumOfDtTable) << c.text.substr(0, 60);
    const dt_row_t *r = row(c.type, c.subtype);
    if (!c.mime) {
      EXPECT_EQ(nullptr, r) << c.text.substr(0, 60);
      continue;
    }
    ASSERT_NE(nullptr, r) << c.text.substr(0, 60);
    EXPECT_STREQ(c.mime, r->mime);
    EXPECT_STREQ(c.ext, r->ext);
    EXPECT_STREQ(c.compat, r->compat);
  }
}

TEST_F(DtTable, ShortRowStopsWithItsLine) {
  sapt::LogCapture log;
  InitDataTypeTable(write("dt.ini", "[DataTypeTable]\n1\t2\ttext/plain\n").c_str());
  // The row has three of the five fields, and the two missing ones are logged as '(null)'. The
  // count of one shows that the line is reported once.
  EXPECT_EQ(1u, log.count("Invalid line: '1','2','text/plain','(null)','(null)'"));
}

TEST_F(DtTable, MissingFileAndResetKeepTheBuiltInRows) {
  InitDataTypeTable((dir_ + "/absent.ini").c_str());
  EXPECT_EQ(DataTypeTable, g_dt_builtin_rows);
  InitDataTypeTable(nullptr);
  EXPECT_EQ(DataTypeTable, g_dt_builtin_rows);
  InitDataTypeTable(write("dt.ini", "[DataTypeTable]\n7777\t-1\tt/x\t;a;\t;b;\n").c_str());
  EXPECT_NE(DataTypeTable, g_dt_builtin_rows);
  ResetDataTypeTable();  // the heap rows are freed (the sanitizer build checks for leaks)
  EXPECT_EQ(220, g_ulNumOfDtTable);
  EXPECT_EQ(DataTypeTable, g_dt_builtin_rows);
  EXPECT_STREQ("image/gif", row(6005, -1)->mime);
  // Resets again with the built-in rows already in place, which must change nothing; TearDown then
  // does the same once more.
  ResetDataTypeTable();
}

TEST_F(DtTable, AllocationFailuresFallBackToTheBuiltInRows) {
  const std::string path = write("dt.ini", "[DataTypeTable]\n6005\t-1\tx/y\t;a;\t;b;\n7777\t-1\tt/x\t;a;\t;b;\n");
  // Each n lets that many allocations succeed before one fails, moving the failure from the very
  // start of the load to its later steps.
  for (long n : {0L, 5L, 659L, 661L, 663L, 664L, 665L, 667L}) {
    sapscan_testing_fail_alloc_after(n);
    InitDataTypeTable(path.c_str());
    // Still pending means the load finished with fewer allocations than n, so no failure happened
    // and there is nothing to check. Read it before the next line disarms the hook with -1.
    bool pending = sapscan_testing_alloc_failure_pending();
    sapscan_testing_fail_alloc_after(-1);
    if (pending) continue;
    // Either everything applied, or the failed step left the built-in rows
    // (a row the table could not grow for is skipped).
    if (DataTypeTable == g_dt_builtin_rows) {
      EXPECT_EQ(220, g_ulNumOfDtTable) << n;
    } else {
      // Once the table is no longer the built-in one, the replacement of 6005/-1 must have been
      // applied. The 7777 row is not checked, since it needs the table to grow and may have been
      // skipped.
      EXPECT_STREQ("x/y", row(6005, -1)->mime) << n;
    }
    ResetDataTypeTable();
  }
}

TEST_F(DtTable, DumpThenLoadLeavesTheTableUnchanged) {
  InitDataTypeTable(write("dt.ini", "[DataTypeTable]\n7777\t-1\tt/x\t;a;\t;b;\n").c_str());
  const std::string dump = dir_ + "/dt_kvdt.dbg";
  DumpDataTypeTable(dump.c_str());
  // Keeps the rows as text, not as pointers, because loading the dump replaces the table they
  // belong to.
  std::vector<std::string> before;
  for (int32_t i = 0; i < g_ulNumOfDtTable; ++i) {
    const dt_row_t &r = DataTypeTable[i];
    before.push_back(std::to_string(r.type) + "/" + std::to_string(r.subtype) + " " + r.mime + " " + r.ext + " " +
                     r.compat);
  }
  InitDataTypeTable(dump.c_str());
  // Fatal on a mismatch, as the loop below indexes before[] by the new row count and could run
  // past its end.
  ASSERT_EQ(before.size(), static_cast<size_t>(g_ulNumOfDtTable));
  for (int32_t i = 0; i < g_ulNumOfDtTable; ++i) {
    const dt_row_t &r = DataTypeTable[i];
    EXPECT_EQ(before[i], std::to_string(r.type) + "/" + std::to_string(r.subtype) + " " + r.mime + " " + r.ext + " " +
                             r.compat);
  }
  std::ifstream in(dump, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // Position 0 means the dump opens with the section header and the first built-in row, fields
  // split by single TABs and lines ended by CR LF.
  EXPECT_EQ(0u, ss.str().find("[DataTypeTable]\r\n-2\t-1\tunknown/unknown\t*\t*\r\n1\t6\t"));
  DumpDataTypeTable((dir_ + "/no/such/dir").c_str());  // skipped silently
}

// Written and read as root: a link planted at the dump's path leaves its
// target alone, and a FIFO as the table is skipped rather than waited on.
TEST_F(DtTable, LinksAndFifosAreNeitherWrittenThroughNorWaitedOn) {
  const std::string target = write("victim", "keep\n");
  ASSERT_EQ(0, symlink(target.c_str(), (dir_ + "/dump.dbg").c_str()));
  DumpDataTypeTable((dir_ + "/dump.dbg").c_str());
  std::ifstream in(target);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ("keep\n", ss.str());

  ASSERT_EQ(0, mkfifo((dir_ + "/dt.fifo").c_str(), 0600));
  // Nothing opens the FIFO for writing, so an ordinary blocking open for reading would hang the
  // test here.
  InitDataTypeTable((dir_ + "/dt.fifo").c_str());
  EXPECT_EQ(DataTypeTable, g_dt_builtin_rows);
}

}  // namespace
