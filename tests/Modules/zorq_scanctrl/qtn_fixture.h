// A working directory laid out as the agent installs it: root/work is the
// working directory, with "nqapi/tmp/" in it, and root/guests holds the
// host's quarantine directory. A stand-in command handler (0x132000) records
// what scan control sends it.
#ifndef QTN_FIXTURE_H
#define QTN_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "orlx_testing.h"
#include "scanctrl_quarantine.h"
#include "vostral_testing.h"
#include "zorq_event.h"
#include "zorq_fake_module.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"
#include "zorq_scan.h"
#include "zorq_test_support.h"

class QtnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = cwd_.path;
    for (const char *d : {"/work", "/work/nqapi", "/work/nqapi/tmp", "/guests", "/guests/0000-0000-0000",
                          "/guests/0000-0000-0000/quarantined", "/data"})
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0) << d;
    ASSERT_EQ(chdir((root_ + "/work").c_str()), 0);
    get_zorq_ctx();
    ASSERT_TRUE(cmd_.Register());
    RegisterModules();
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    orlx_testing::Reset();
    vostral_testing::Reset();
    SetLimits(512, 64 * 1024 * 1024, 0);
    pthread_mutex_lock(&qtn_info_lock);
    qtn_info = sctrl_qtn_info{0, 0, 0};
    pthread_mutex_unlock(&qtn_info_lock);
    sctrl_qtn_wait_step_ms = 10000;
  }
  void TearDown() override {
    ModuleMgr *mm = ModuleMgr::GetInstance();
    mm->StopAllModules();
    mm->ReleaseAllModules();
    mm->CleanUpModuleInstanceMap();
    orlx_testing::Reset();
    if (chdir(root_.c_str()) != 0) {
    }
  }
  // More in-process modules, before they are started.
  virtual void RegisterModules() {}
  static void SetLimits(int32_t space_mb, int32_t file_b, int32_t auto_purge) {
    zorq_global_config g;
    memset(&g, 0, sizeof g);
    g.max_quarantined_space_mb = space_mb;
    g.max_quarantined_file_size_b = file_b;
    g.enable_auto_purge_quarantined_folder = auto_purge;
    quarantine_set_config(&g);
  }
  static uint64_t Used() {
    pthread_mutex_lock(&qtn_info_lock);
    uint64_t v = qtn_info.used_kb;
    pthread_mutex_unlock(&qtn_info_lock);
    return v;
  }
  static void SetUsed(uint64_t kb) {
    pthread_mutex_lock(&qtn_info_lock);
    qtn_info.used_kb = kb;
    pthread_mutex_unlock(&qtn_info_lock);
  }
  // A result for path, with both digests already there and one detection.
  static zorq_scan_result *Result(const std::string &path, const char *vm = SCTRL_HOST_VM_ID) {
    zorq_scan_result *r = zorq_event_new_scan_result();
    snprintf(r->vm_id, sizeof r->vm_id, "%s", vm);
    r->path = strdup(path.c_str());
    r->file_sha1_bin = static_cast<uint8_t *>(calloc(1, 20));
    r->path_sha1_bin = static_cast<uint8_t *>(calloc(1, 20));
    for (int i = 0; i < 20; ++i) r->file_sha1_bin[i] = static_cast<uint8_t>(path.size() + i);
    auto *v = static_cast<zorq_scan_virus_info *>(calloc(1, sizeof(zorq_scan_virus_info)));
    snprintf(v->name, sizeof v->name, "%s", "EICAR_TEST_FILE");
    r->virus_list = r->virus_last = v;
    r->n_virus_info = 1;
    return r;
  }
  // The recount as the shell sees it, in the working directory.
  static uint64_t ShellUsage() {
    FILE *p = popen("find ../guests -type f -printf '%s\\n' | awk '{s+=int(($1+4095)/4096)*4}END{print s+0}'", "r");
    if (!p) return UINT64_MAX;
    unsigned long long v = 0;
    if (fscanf(p, "%llu", &v) != 1) v = UINT64_MAX;
    pclose(p);
    return v;
  }
  static int Sh(const std::string &cmd) { return system(cmd.c_str()); }
  // The container's header as an outside reader sees it, from the
  // container's layout ("ZQTN", u16 version, u16 length + name, u16 length +
  // platform, u32 mode, u8 Unicode, u64 time, u32 owner, u32 group, u64
  // length, u32 CRC-32, content XOR 0xA5; big-endian): "name|mode|uid|gid",
  // the content written to content_out; "" when it does not decode.
  std::string DecodeQtn(const std::string &qtn, const std::string &content_out) {
    static const char kScript[] =
        "import struct,sys,zlib\n"
        "b=open(sys.argv[1],'rb').read()\n"
        "assert b[:4]==b'ZQTN'\n"
        "at=4\n"
        "v,n=struct.unpack('>HH',b[at:at+4]);at+=4\n"
        "assert v==1\n"
        "name=b[at:at+n].decode();at+=n\n"
        "(p,)=struct.unpack('>H',b[at:at+2]);at+=2+p\n"
        "mode,uni,t,uid,gid,ln,crc=struct.unpack('>IBQIIQI',b[at:at+33]);at+=33\n"
        "c=bytes(x^0xA5 for x in b[at:])\n"
        "assert len(c)==ln and zlib.crc32(c)==crc\n"
        "open(sys.argv[2],'wb').write(c)\n"
        "sys.stdout.write('%s|%o|%d|%d'%(name,mode&0o7777,uid,gid))\n";
    const std::string script = cwd_.Path("qtn_decode.py"), out = cwd_.Path("qtn_decode.out");
    WriteFile(script, kScript);
    if (Sh("python3 '" + script + "' '" + qtn + "' '" + content_out + "' >'" + out + "'") != 0) return "";
    return ReadFile(out);
  }
  std::string Data(const std::string &name) const { return root_ + "/data/" + name; }
  static std::string QDir(const char *vm = SCTRL_HOST_VM_ID) {
    return std::string("../guests/") + vm + "/quarantined/";
  }

  // Split so the test string never lies whole in the test binary.
  static std::string Eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  }

  TempCwd cwd_;
  std::string root_;
  FakeModule cmd_{0x132000};
};

#endif
