// The exclusion test: one table of paths and lists, the volume look-up
// through the file-access object, and the process exception through the
// exception module stand-in.
#include <glib.h>
#include <gtest/gtest.h>

#include <vector>

#include "module_fixture.h"
#include "scanctrl.h"
#include "scanctrl_exclusion.h"
#include "zorq_exception_records.h"
#include "zorq_scan.h"

namespace {

// Builds a list as the configuration holds it: heap copies of the strings, ended by a null
// pointer. The array is zeroed with one slot more than there are items, so the end mark is already
// there, and g_strfreev can free the whole. With no items it still returns an array, one holding
// just the end mark, which is not the same as no list.
char **List(const std::vector<const char *> &items) {
  char **v = g_new0(char *, items.size() + 1);
  size_t i = 0;
  for (const char *s : items) v[i++] = g_strdup(s);
  return v;
}

// The lists of one configuration; none are set unless given.
struct Lists {
  // The defaults let a table row name only the lists it needs, in the order declared here, since
  // C++ does not accept designators in another order.
  std::vector<const char *> scan_dir = {}, exclude_ext = {}, block_ext = {}, process_ext = {}, file_list = {},
                            dir_list = {};
  // These tell a list that is set but empty from one that is not set; the other lists count as not
  // set when they are empty. A row that fills one of these two lists without its flag tests
  // nothing.
  bool has_scan_dir = false, has_process_ext = false;
  uint32_t options = 0;
};

// Owns the lists it puts into the configuration, so it must outlive the call that uses them and
// must not be copied, or both copies would free the same arrays.
struct Info {
  explicit Info(const Lists &l) {
    // Lists that are not set must be null pointers, both for the code under test and for the
    // destructor.
    memset(&info, 0, sizeof info);
    if (l.has_scan_dir) info.scan_dir_array = List(l.scan_dir);
    if (l.exclude_ext.size()) info.extlist_ProcessExclude = List(l.exclude_ext);
    if (l.block_ext.size()) info.extlist_ProcessBlock = List(l.block_ext);
    if (l.has_process_ext) info.extlist_Process = List(l.process_ext);
    if (l.file_list.size()) info.exception_file_list = List(l.file_list);
    if (l.dir_list.size()) info.exception_dir_list = List(l.dir_list);
    info.list_options = l.options;
  }
  ~Info() {
    // Names each list the constructor can fill; one added there must be added here too. Null
    // entries are fine, as g_strfreev ignores them.
    for (char **p : {info.scan_dir_array, info.extlist_ProcessExclude, info.extlist_ProcessBlock, info.extlist_Process,
                     info.exception_file_list, info.exception_dir_list})
      g_strfreev(p);
  }
  _scanctrl_am_config_info info;
};

// A file-access object whose only slot is the volume look-up.
struct Volume {
  // Static because the slot is a plain function pointer; the object comes back through the handle,
  // which the constructor sets to this.
  static int Ioctl(void *h, unsigned long code, void *arg) {
    auto *self = static_cast<Volume *>(h);
    ++self->calls;
    // Null letters make the look-up fail, as does any request other than the volume query, so a
    // row can test a volume that cannot be resolved.
    if (code != ZORQ_IOCTL_DOS_VOLUME || !self->letters) return -1;
    auto *q = static_cast<zorq_dos_volume_query *>(arg);
    // The caller passes its buffer size by pointer. Less than 4 bytes is refused, and only three
    // are written: the letter, the colon and the NUL.
    if (*q->size < 4) return -1;
    memcpy(q->volume, self->letters, 2);
    q->volume[2] = '\0';
    *q->known = 1;
    return 0;
  }
  Volume(const char *l) : letters(l) {
    memset(&io, 0, sizeof io);
    // The slot holds the object's own address, so a Volume must stay where it was built while its
    // io is in use.
    io.handle = this;
    io.ioctl = Ioctl;
  }
  const char *letters;
  int calls = 0;
  NQIOPlugIn io;
};

// Rows fill these fields by position, so a new field belongs at the end with a default, or the
// values of existing rows would shift.
struct Case {
  const char *name;
  const char *path;
  Lists lists;
  int expect;
  uint8_t status = 0;         // volume status byte
  int32_t dos_offset = 0;     // where the volume-relative part begins
  const char *volume = "C:";  // what the look-up answers (none: fails)
  int16_t profile = 1;
  // It matters together with the profile: with 1 here, a row of profile 2 skips the scan
  // directories, while a row of profile 1 still keeps to them.
  uint16_t whole = 0;  // the word after the profile
};

class Exclusions : public ::testing::Test {
 protected:
  // Builds a scan result from the case and returns the exclusion code. With keep the result goes
  // to the caller, who must free it; otherwise it is freed here. The expect field is not read, so
  // callers outside the table may put anything there.
  static int Run(const Case &c, const _scanctrl_am_config_info *info, zorq_scan_result **keep = nullptr) {
    zorq_scan_result *r = zorq_event_new_scan_result();
    r->path = strdup(c.path);
    r->access_origin = c.status;
    r->dos_name_offset = c.dos_offset;
    r->profile_type = c.profile;
    r->scan_type = c.whole;
    Volume vol(c.volume);
    int rc = file_in_exclude_table(&vol.io, const_cast<_scanctrl_am_config_info *>(info), r);
    if (keep)
      *keep = r;
    else
      zorq_event_free_scan_result(r);
    return rc;
  }
};

// The expected codes, as the rows show them: 0 means the file is scanned, 5 an extension rule, 6 a
// folder exception or a path outside the scan directories, 7 a file exception and 9 a blocked
// extension.
TEST_F(Exclusions, Table) {
  Lists none;
  // In the drive rows "\Device\Vol1" is 12 characters long, so offset 12 leaves "\dir\f.txt", and
  // the looked-up "C:" before it gives "C:\dir\f.txt", which is compared without regard to case.
  // Offset 0, an offset of 400 past the path's end, a failed look-up or status 2 give no such
  // name, so the item does not match and the file is scanned.
  const Case cases[] = {
      // A stream: the extension lists are skipped; the folder is "/data/",
      // the name "a.txt:zone".
      {"stream skips excluded extensions", "/data/a.txt:zone", {.exclude_ext = {"txt"}}, 0},
      {"stream skips extensions to scan", "/data/a.txt:zone", {.process_ext = {"exe"}, .has_process_ext = true}, 0},
      {"stream folder", "/data/a.txt:zone", {.dir_list = {"/data/"}}, 6},
      {"stream name", "/data/a.txt:zone", {.file_list = {"a.txt:zone"}}, 7},
      {"plain file has its extension", "/data/a.txt", {.exclude_ext = {"TXT"}}, 5},
      // Scan directories compare as folders.
      {"scan dir contains", "/data/x", {.scan_dir = {"/data"}, .has_scan_dir = true}, 0},
      {"scan dir any case", "/DATA/sub/x", {.scan_dir = {"/data"}, .has_scan_dir = true}, 0},
      {"scan dir prefix only", "/database/x", {.scan_dir = {"/data"}, .has_scan_dir = true}, 6},
      {"scan dir itself", "/data", {.scan_dir = {"/data"}, .has_scan_dir = true}, 6},
      {"path shorter than the scan dir", "/da", {.scan_dir = {"/data"}, .has_scan_dir = true}, 6},
      {"scan dir with slash", "/data/x", {.scan_dir = {"/data/"}, .has_scan_dir = true}, 0},
      {"scan dir with slash, prefix", "/database/x", {.scan_dir = {"/data/"}, .has_scan_dir = true}, 6},
      {"wildcard scan dirs restrict nothing", "/else/x", {.scan_dir = {"/data/*", "*"}, .has_scan_dir = true}, 0},
      {"whole-disk manual scan skips scan dirs",
       "/else/x",
       {.scan_dir = {"/data"}, .has_scan_dir = true},
       0,
       0,
       0,
       "C:",
       2,
       1},
      {"real-time scan keeps them", "/else/x", {.scan_dir = {"/data"}, .has_scan_dir = true}, 6, 0, 0, "C:", 1, 1},
      // Extensions to scan, without regard to case.
      {"not an extension to scan", "a.txt", {.process_ext = {"exe", "dll"}, .has_process_ext = true}, 5},
      {"an extension to scan", "A.EXE", {.process_ext = {"exe", "dll"}, .has_process_ext = true}, 0},
      {"no dot: empty extension", "/d/README", {.process_ext = {"exe"}, .has_process_ext = true}, 5},
      {"no dot, empty item", "/d/README", {.process_ext = {"exe", ""}, .has_process_ext = true}, 0},
      {"dot before the name", "/d.x/README", {.process_ext = {"x"}, .has_process_ext = true}, 5},
      {"wildcard extensions with option 2", "/d/f.docx", {.exclude_ext = {"do*"}, .options = 2}, 5},
      {"no wildcards without option 2", "/d/f.docx", {.exclude_ext = {"do*"}}, 0},
      {"blocked extension", "/d/f.vbs", {.block_ext = {"vbs"}}, 9},
      // Wildcard exceptions by volume status.
      {"network file gets wildcard folders", "/net/share/f", {.dir_list = {"/net/*"}}, 6, 2},
      {"unavailable volume skips them", "/net/share/f", {.dir_list = {"/net/*"}}, 0, 3},
      {"wildcard file name", "/d/report.tmp", {.file_list = {"*.tmp"}}, 7},
      // Literal file and folder exceptions.
      {"exact file any case", "/d/Secret.bin", {.file_list = {"/D/SECRET.BIN"}}, 7},
      {"folder exception", "/opt/app/lib/x.so", {.dir_list = {"/opt/app"}}, 6},
      {"folder exception is no prefix", "/opt/application/x", {.dir_list = {"/opt/app"}}, 0},
      // Drive-letter items: the volume-relative part and the looked-up volume.
      {"drive file", "\\Device\\Vol1\\dir\\f.txt", {.file_list = {"c:\\dir\\f.txt"}}, 7, 0, 12},
      {"drive file, other letter", "\\Device\\Vol1\\dir\\f.txt", {.file_list = {"D:\\dir\\f.txt"}}, 0, 0, 12},
      {"drive file, look-up fails", "\\Device\\Vol1\\dir\\f.txt", {.file_list = {"C:\\dir\\f.txt"}}, 0, 0, 12, nullptr},
      {"drive file, offset past the path", "\\Device\\Vol1\\dir\\f.txt", {.file_list = {"C:\\dir\\f.txt"}}, 0, 0, 400},
      {"drive file, no offset", "\\Device\\Vol1\\dir\\f.txt", {.file_list = {"C:\\dir\\f.txt"}}, 0, 0, 0},
      {"drive file, network volume", "\\Device\\Vol1\\dir\\f.txt", {.file_list = {"C:\\dir\\f.txt"}}, 0, 2, 12},
      {"drive folder", "\\Device\\Vol1\\dir\\sub\\f.txt", {.dir_list = {"C:\\dir"}}, 6, 0, 12},
      {"drive folder any case", "\\Device\\Vol1\\DIR\\sub\\f.txt", {.dir_list = {"c:\\dir"}}, 6, 0, 12},
      {"drive folder is the path", "\\Device\\Vol1\\dir", {.dir_list = {"C:\\dir"}}, 0, 0, 12},
      {"wildcard drive folder", "\\Device\\Vol1\\dir\\f.txt", {.dir_list = {"C:\\dir\\"}}, 6, 0, 12},
      {"nothing configured", "/d/f", none, 0},
  };
  for (const Case &c : cases) {
    // Built anew for each row, so no list carries over to the next; a failing row is named and the
    // loop goes on.
    Info info(c.lists);
    EXPECT_EQ(Run(c, &info.info), c.expect) << c.name;
  }
}

TEST_F(Exclusions, ExtensionCopyAndFailuresLetTheFileBeScanned) {
  // Only "zzz" is to be scanned, so the paths below would normally get 5; a 0 then shows that the
  // check gave up early.
  Info info(Lists{.process_ext = {"zzz"}, .has_process_ext = true});
  zorq_scan_result *r = nullptr;
  Run(Case{"ext", "/d/f.TxT", {}, 0}, &info.info, &r);
  // The copy keeps the letter case of the path, although the comparison ignores it, and it is made
  // even for a file that ends up excluded.
  EXPECT_STREQ(r->text560, "TxT");
  zorq_event_free_scan_result(r);
  Run(Case{"no ext", "/d.x/f", {}, 0}, &info.info, &r);
  // The only dot is in the folder name, before the last separator, so there is no extension to
  // copy.
  EXPECT_EQ(r->text560, nullptr);
  zorq_event_free_scan_result(r);

  LogCapture log;
  std::string longest(1023, 'a'), over(1024, 'a');
  longest[0] = over[0] = '/';
  // The longest path that is still checked has 1023 characters. One more is logged and gives 0, so
  // a path that is too long is scanned instead of being excluded by the extension rule.
  EXPECT_EQ(Run(Case{"1023", longest.c_str(), {}, 0}, &info.info), 5);
  EXPECT_EQ(Run(Case{"1024", over.c_str(), {}, 0}, &info.info), 0);
  EXPECT_TRUE(log.Has("i >= PATH_MAX"));
  EXPECT_EQ(Run(Case{"no info", "/d/f.txt", {}, 0}, nullptr), 0);
  EXPECT_TRUE(log.Has("pam_config_info == NULL"));
}

TEST_F(Exclusions, FileNameOffsetsAndMatching) {
  int sep = -1, dot = -1, colon = -1;
  // Each offset is one past its character: the slash at 6 gives 7, the last dot at 10 gives 11 and
  // the colon at 1 gives 2. Both kinds of slash count as separators, and the last one wins.
  scanctrl_get_fname_offset("C:\\dir/a.b.c", &sep, &dot, &colon);
  EXPECT_EQ(sep, 7);
  EXPECT_EQ(dot, 11);
  EXPECT_EQ(colon, 2);
  // A marker no real offset can equal: the outputs are left untouched when nothing is found, so
  // callers must set them beforehand.
  sep = dot = colon = -5;
  scanctrl_get_fname_offset("plain", &sep, &dot, &colon);
  EXPECT_EQ(sep, -5);
  EXPECT_EQ(dot, -5);
  char **pats = List({"/x/*", "*.log"});
  // The star in "*.log" also covers the slashes, here "/var/a"; a null list simply matches
  // nothing.
  EXPECT_EQ(exclusion_matching("/var/a.log", pats), 1);
  EXPECT_EQ(exclusion_matching("/var/a.txt", pats), 0);
  EXPECT_EQ(exclusion_matching("/var/a.txt", nullptr), 0);
  g_strfreev(pats);
}

// Runs the check with the real module manager, so that the question about the process goes to the
// loaded probe module, whose answers come from the argument string given to Load.
class ProcessException : public ModuleTest {
 protected:
  // The configuration is all zero and has no lists, so a code other than 0 can come only from the
  // process exception. No file-access object is needed either, as there are no drive-letter items.
  int Ask(const char *image) {
    zorq_scan_result *r = zorq_event_new_scan_result();
    r->path = strdup("/d/f");
    r->process_image_path = image ? strdup(image) : nullptr;
    _scanctrl_am_config_info info;
    memset(&info, 0, sizeof info);
    int rc = file_in_exclude_table(nullptr, &info, r);
    zorq_event_free_scan_result(r);
    return rc;
  }
  void Load(const std::string &args) {
    // The module has to be registered before the manager starts up; with empty arguments it is
    // left out, which gives the case without an exception module.
    if (!args.empty()) source_.Add("CORE", 0x24B000, "libzorq_exception_probe.so", args);
    ModuleMgr *mm = ModuleMgr::GetInstance();
    ASSERT_TRUE(mm->Init());
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
  }
  void TearDown() override {
    // Modules are stopped before they are released, and both happen before the base fixture goes.
    ModuleMgr *mm = ModuleMgr::GetInstance();
    mm->StopAllModules();
    mm->ReleaseAllModules();
    ModuleTest::TearDown();
  }
};

TEST_F(ProcessException, ExcludedImageGives15) {
  Load(Rec("process=/usr/bin/*;/opt/tool"));
  EXPECT_EQ(Ask("/usr/bin/vi"), 15);
  EXPECT_EQ(Ask("/bin/sh"), 0);
  EXPECT_EQ(Ask(nullptr), 0);
  EXPECT_EQ(Ask(""), 0);
  // Four questions but two calls: a null or empty image path is answered with 0 without asking the
  // module.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"match /usr/bin/vi flags=1 = 1", "match /bin/sh flags=1 = 0"}));
}

TEST_F(ProcessException, NoAnswerOrNoModuleMeansScanned) {
  // The pattern would match any process, so the 0 below is due to the missing answer alone.
  Load(Rec("process=*,noresult=1"));
  EXPECT_EQ(Ask("/usr/bin/vi"), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"match /usr/bin/vi flags=1 = none"}));
}

TEST_F(ProcessException, NoModule) {
  Load("");
  // Without the module the same image is scanned like any other: nobody to ask counts as no
  // exception.
  EXPECT_EQ(Ask("/usr/bin/vi"), 0);
}

}  // namespace
