// Shared pieces of the engine tests: the test string (joined at run time,
// never stored whole), archives and records built by python3 apart from the
// engine, and a recorder of callbacks.
#ifndef ORLX_FIXTURE_H
#define ORLX_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "orlx_api.h"
#include "orlx_kit.h"
#include "orlx_testing.h"
#include "zorq_test_support.h"

namespace orlx_test {

inline std::string eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

inline std::string hex(const std::string &s) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Runs a shell command; its standard output and exit status.
inline int run(const std::string &cmd, std::string *out = nullptr) {
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.append(buf, n);
  int st = pclose(p);
  if (out) *out = o;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a python3 script with the test string as its first argument.
inline int python(const std::string &script, const std::vector<std::string> &args = {}, std::string *out = nullptr) {
  TempDir d;
  WriteFile(d / "s.py", script);
  std::string cmd = "python3 " + quote(d / "s.py") + " " + quote(eicar());
  for (const std::string &a : args) cmd += " " + quote(a);
  return run(cmd, out);
}

// The python side of archives: zq([(name, flags, data), ...]).
inline const char *zqar_py() {
  return R"(import struct, sys
T = sys.argv[1].encode()
def zq(members, version=1):
    out = b'ZQAR' + struct.pack('>H', version)
    for name, flags, data in members:
        n = name.encode()
        out += struct.pack('>H', len(n)) + n + struct.pack('>BI', flags, len(data)) + data
    return out
)";
}

// Writes a pattern file "<family>NNN" for number with the given lines.
inline std::string pattern_file(const std::string &dir, const std::string &family, long number,
                                const std::vector<std::string> &lines) {
  char nnn[8];
  snprintf(nnn, sizeof nnn, "%03ld", (number / 100) % 1000);
  std::string name = family + nnn, text = "ORLXPTN " + std::to_string(number) + "\n";
  for (const std::string &l : lines) text += l + "\n";
  WriteFile(dir + "/" + name, text);
  return name;
}

inline std::string eicar_line(const std::string &options = "noclean") {
  return "EICAR_TEST_FILE|Test_Virus|0|" + hex(eicar()) + "|" + options;
}

// What the callbacks saw, one line each, and how they answer.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> lines;
  // Answer of the process-file callback: (time, name, status) -> action
  // written and result returned.
  std::function<int(int time, const std::string &name, int status, int *action)> answer;

  static Recorder *&current() {
    static Recorder *r = nullptr;
    return r;
  }
  void add(const std::string &l) {
    std::lock_guard<std::mutex> g(mutex);
    lines.push_back(l);
  }
  std::string joined() {
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
  }

  static int pre(NQHANDLE, const char *path, const char *archive, void *) {
    current()->add(std::string("pre ") + path + " in " + archive);
    return 0;
  }
  static int post(NQHANDLE, RESOURCE *r, void *) {
    current()->add(std::string("post ") + r->r_Name + " L" + std::to_string(r->r_Layer) + " t" +
                   std::to_string(r->r_Handle->rh_Type));
    return 0;
  }
  static int ole(NQHANDLE, NQOLEEMBEDINFO *i, void *) {
    current()->add(std::string("ole ") + i->oei_Resource->r_Name + " L" + std::to_string(i->oei_Layer));
    return 0;
  }
  static int process(NQHANDLE, NQPFCB *p, int time, int *action) {
    std::string l = "pf" + std::to_string(time) + " L" + std::to_string(p->pfcb_CompressLayer) + " " +
                    p->pfcb_FileName + " " + std::to_string(p->pfcb_Status);
    if (time == 1) {
      EXPECT_EQ(*action, -1);
    }
    if (p->pfcb_VirusInfo && time == 1) {
      EXPECT_GE(p->pfcb_VirusInfo->vi_Size, 28);
      l += std::string(" ") + p->pfcb_VirusInfo->vi_Name;
      for (NQ_DETECTION_RECORD *d = p->pfcb_VirusInfo->vi_Detections; d; d = d->dr_Next)
        l += " k" + std::to_string(d->dr_Kind) + ":" + d->dr_LongName + ":" + std::to_string(d->dr_Action);
    }
    for (int i = 1; i < p->pfcb_CompressLayer; ++i) l += std::string(" in ") + p->pfcb_NameInArchive[i];
    current()->add(l);
    return current()->answer ? current()->answer(time, p->pfcb_FileName, p->pfcb_Status, action) : 0;
  }

  // Registers every callback on h.
  void attach(NQHANDLE h) {
    current() = this;
    ASSERT_EQ(NQSetProcessFileCallBackFunc(h, process), 0);
    ASSERT_EQ(NQSetPreExtractArchFunc(h, pre), 0);
    ASSERT_EQ(NQSetPostExtractArchFunc(h, post), 0);
    ASSERT_EQ(NQSetOleEmbedCallBackFunc(h, ole), 0);
  }
  ~Recorder() {
    if (current() == this) current() = nullptr;
  }
};

// An engine handle with the patterns of dir loaded.
inline NQHANDLE engine(const std::string &dir, const char *family = "mzq$sig.") {
  NQHANDLE h = 0;
  EXPECT_EQ(NQInit(0, "ZRQ", 0, &h), 0);
  EXPECT_EQ(NQSetPatternPath(h, dir.c_str()), 0);
  NQPATTERNINFO info;
  EXPECT_EQ(NQReadVirusPattern(h, 0, family, &info), 0);
  return h;
}

// Scans the file at path through a file-backed object.
inline int scan_file(NQHANDLE h, const std::string &path) {
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  EXPECT_NE(io, nullptr);
  RESOURCE *r = nullptr;
  EXPECT_EQ(NQOpenResource(io, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &r), 0);
  NQSCANDESC d{path.c_str(), path.c_str(), r, NQ_RESOURCE_SIZE, 0};
  int rc = NQScanResource(h, &d, nullptr);
  NQCloseResource(r);
  io->free(io);
  return rc;
}

}  // namespace orlx_test

#endif
