// Scan-control object operations and the engine manager: the engine on the
// working directory's patterns and lists, one engine per configuration.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "scanctrl.h"
#include "scanctrl_callbacks.h"
#include "zorq_event.h"
#include "zorq_file.h"
#include "zorq_lock.h"
#include "zorq_log.h"
#include "zorq_scan.h"

// Held only for an engine call that makes or ends a clone, a few
// microseconds, by every scanning thread: a waiter spins a little before
// it sleeps, so a short hold is not followed by a wake-up in the kernel.
pthread_mutex_t am_engine_mutex = ZORQ_SPINNING_MUTEX_INITIALIZER;

// Holds the handle into which the working directory's patterns and lists are loaded once. Each
// am_engine has a handle of its own but takes its patterns from this one, so engines must be ended
// before it. The manager owns the engines in its list.
struct am_engine_manager {
  // Compared by address with the constant below, never as text, so it must be set from that same
  // constant.
  const char *type_tag;
  NQHANDLE handle;
  // Overwritten by each family that is read, so it describes the last one.
  NQPATTERNINFO pattern_info;
  GList *engines;  // of am_engine, newest first
  // Borrowed from the caller of am_engine_manager_new: set only when xelo_enable is on, passed on
  // to each engine, and not released here.
  NQ_XELO_HANDLE *xelo_handle;
};

namespace {

const char kEngineManagerType[] = "scanctrl_am_engine_manager_t";
const char kEngineType[] = "scanctrl_am_engine_t";

struct Family {
  const char *prefix;
  const char *display;
};
// sctrl_get_patterns_version puts each entry at the head of its list, so the reply comes out in
// reverse: the last row here is the first in the reply.
const Family kReplyOrder[] = {{"mzq$sig.", "Virus Pattern"},
                              {"kvblack.", "Quellnet Pattern"},
                              {"kvwhite.", "Quellnet Exception Pattern"},
                              {"pwaptn.", "Kelvaro Pattern"},
                              {"xelo$oth.", "Feldmark Agent Pattern"}};

const char kPatternInfo[] = "pattern.info";

// The working directory's file, written without blocking and only when it
// is a regular file of one name: a FIFO there never holds the making of the
// engine.
void clear_pattern_info() {
  // Empties the file before a new set of patterns is loaded, since save_pattern_info only appends.
  // A failure is logged and the engine is still made.
  std::string why;
  FILE *f = zorq_fopen_for_write(kPatternInfo, "w", &why);
  if (!f) {
    ZORQ_LOG(4, "clear pattern info failed\n");
    ZORQ_LOG(4, "Refuse %s: %s", kPatternInfo, why.c_str());
    return;
  }
  fclose(f);
}

void save_pattern_info(const char *family, const char *name) {
  std::string why;
  FILE *f = zorq_fopen_for_write(kPatternInfo, "a", &why);
  if (!f) {
    ZORQ_LOG(4, "save pattern info failed\n");
    ZORQ_LOG(4, "Refuse %s: %s", kPatternInfo, why.c_str());
    return;
  }
  // One line for each loaded family, with the found name directly after the family prefix.
  fprintf(f, "%s%s\n", family, name);
  fclose(f);
}

// Called for the manager's handle and again for each engine's. When paging is off nothing is set,
// and a failure to set it is only logged.
void set_paging(NQHANDLE h) {
  if (sctrl_orlx_paging_enable) {
    if (NQSetConfig(h, NQCFG_PAGING_FLAG, 7, nullptr) != 0) ZORQ_LOG(3, "NQSetConfig() failed - NQCFG_PAGING_FLAG");
  } else {
    ZORQ_LOG(5, "Disable NQCFG_PAGING_FLAG");
  }
}

// Loads one family. 1 loaded, 0 not found, -1 found but not read (logged
// here; the caller logs what is missing).
int read_family(am_engine_manager *m, const char *family) {
  // The two lookups that follow, first without and then with validation, only feed the log. What
  // the function returns is decided by NQFindNewestPattern and NQReadVirusPattern.
  NQPATTERNINFO info = {};
  int rc = NQGetLastPattern(".", family, &info, 0);
  if (rc == NQ_ERR_NOT_FOUND)
    ZORQ_LOG(7, "(no validate) Cannot find pattern file!");
  else if (rc >= 0)
    ZORQ_LOG(7, "(no validate) The newest pattern:%s \tNumber:%d \tStatus:%d", info.pi_Name,
             static_cast<int>(info.pi_Number), info.pi_Status);
  // Cleared so that the second log line cannot show what the first lookup found.
  info = NQPATTERNINFO{};
  rc = NQGetLastPattern(".", family, &info, 1);
  if (rc == NQ_ERR_NOT_FOUND)
    ZORQ_LOG(7, "(validate) Cannot find pattern file!");
  else if (rc >= 0)
    ZORQ_LOG(7, "(validate) The newest pattern:%s \tNumber:%d \tStatus:%d", info.pi_Name,
             static_cast<int>(info.pi_Number), info.pi_Status);
  char name[NQ_PATTERN_NAME_MAX] = "";
  if (NQFindNewestPattern(m->handle, ".", family, name) < 0) return 0;
  ZORQ_LOG(5, "[SCAN] %s%s %s found.", "NQAPI pattern ", family, name);
  // The 0 stands where engines and clones pass a source handle: here the pattern is read from the
  // pattern path set earlier, not taken from another handle.
  rc = NQReadVirusPattern(m->handle, 0, family, &m->pattern_info);
  if (rc < 0) {
    ZORQ_LOG(3, "[SCAN] %s%s %d", "NQReadVirusPattern() failed. error: ", family, rc);
    return -1;
  }
  // Saved only after a successful read, so the file names families that were really loaded.
  save_pattern_info(family, name);
  return 1;
}

void log_pattern_versions(NQHANDLE h) {
  ZORQ_LOG(2, "[SCAN] NQAPI pattern version List (%ld)", static_cast<long>(h));
  const char *labels[][2] = {{"mzq$sig.", "(1) mzq$sig Ptn Ver = %ld.%03d.%02d"},
                             {"xelo$oth.", "(2) other Ptn Ver = %ld.%03d.%02d"},
                             {"kvblack.", "(3) black Ptn Ver = %ld.%03d.%02d"},
                             {"kvwhite.", "(4) white Ptn Ver = %ld.%03d.%02d"}};
  for (auto &l : labels) {
    long n = 0;
    int rc = NQGetPatternProperty(h, NQPP_PATTERN_NUMBER, l[0], &n);
    if (rc != 0) {
      ZORQ_LOG(3, "NQGetPatternProperty() failed = 0X%X", static_cast<unsigned>(rc));
      // A family that was not loaded is logged and the remaining ones are still listed.
      continue;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    char line[96];
    snprintf(line, sizeof line, l[1], n / 100000, static_cast<int>((n / 100) % 1000), static_cast<int>(n % 100));
#pragma GCC diagnostic pop
    ZORQ_LOG(5, "%s", line);
  }
}

void log_major_types(NQHANDLE h) {
  NQ_PROPERTY_DESC desc = {0, 0, nullptr};
  // Asked first without a buffer, which yields the number of records; the second call below fills
  // a buffer made for that many.
  int n = NQGetPatternProperty(h, NQPP_QUERY_MAJOR, nullptr, &desc);
  if (n < 0) {
    ZORQ_LOG(3, "ERROR NQGetPatternProperty(NQPP_QUERY_MAJOR) %d", n);
    return;
  }
  if (n == 0) return;
  // Each record takes 22 bytes: 4 bytes that are not used here, then 18 bytes of type text.
  std::vector<unsigned char> records(static_cast<size_t>(n) * 22);
  desc.count = static_cast<uint32_t>(n);
  desc.records = records.data();
  int rc = NQGetPatternProperty(h, NQPP_QUERY_MAJOR, nullptr, &desc);
  if (rc < 0) {
    ZORQ_LOG(3, "ERROR NQGetPatternProperty(NQPP_QUERY_MAJOR) %d", rc);
    return;
  }
  for (int i = 0; i < n; ++i) {
    // One byte more than the field, because the text may fill all 18 bytes without a terminator.
    char text[19];
    memcpy(text, &records[static_cast<size_t>(i) * 22 + 4], 18);
    text[18] = '\0';
    int idx = sctrl_malware_type_index(text);
    // Checks the engine's type names against this program's own table; a negative index means the
    // table lacks that name.
    if (idx >= 0)
      ZORQ_LOG(7, "NQAPI(%d)[%s] zorq:(%d)[%s]", i, text, idx, text);
    else
      ZORQ_LOG(3, "BUG!!! (%d) Name:%s", i, text);
  }
}

// Takes am_engine_mutex itself, so the caller must not hold it. Setting the handle to 0 turns a
// second call into a no-op.
void engine_end_handle(am_engine *e) {
  if (!e->handle) return;
  pthread_mutex_lock(&am_engine_mutex);
  NQQuit(e->handle);
  pthread_mutex_unlock(&am_engine_mutex);
  e->handle = 0;
}

}  // namespace

std::string sctrl_engine_version_text(uint32_t major, uint32_t minor, uint32_t build) {
  // Pads a one- or two-digit minor on the right to three digits: 5 becomes 500 and 85 becomes 850,
  // so 9, 85, 1009 gives 9.850.1009. Zero is left out because it would loop forever, and prints as
  // 000.
  if (minor >= 1 && minor <= 99)
    while (minor < 100) minor *= 10;
  char text[48];
  snprintf(text, sizeof text, "%u.%.3u.%u", major, minor, build);
  return text;
}

// One suspicious-object list file into the engine. The count is checked
// before anything is sized from it: negative, or a record beyond what the
// engine's 32-bit size can carry, is refused.
int load_brisel_list(NQHANDLE h, const char *path, int type) {
  // Returns 0 when the list file is absent, a negative value when it cannot be read or is refused,
  // and otherwise the engine's own answer. am_engine_manager_new ignores the result, so a bad list
  // does not stop the engine.
  static const char kOp[] = "load_brisel_list";
  const char *kind = type == 1 ? "CDF" : "UDF";
  // Without blocking and only a regular file: a FIFO in its place never
  // holds the making of the engine.
  struct stat st;
  std::string why;
  int fd = zorq_open_for_read(path, &st, &why);
  if (fd < 0) {
    // Kept before the log calls, which could change errno.
    int e = errno;
    if (e == ENOENT) {
      ZORQ_LOG(6, "[%s] No %s rules configured.", kOp, kind);
      return 0;
    }
    ZORQ_LOG(3, "[%s] Open %s failed: rc=%d, %s(%d)", kOp, path, -1, why.c_str(), e);
    return -e;
  }
  int32_t n = 0;
  // A short read does not set errno, so it is cleared first; if it is still 0 afterwards, EIO is
  // reported instead.
  errno = 0;
  ssize_t got = read(fd, &n, sizeof n);
  if (got != static_cast<ssize_t>(sizeof n)) {
    int e = errno ? errno : EIO;
    ZORQ_LOG(3, "[%s] Read brisel list count failed: rc=%d, %s(%d)", kOp, static_cast<int>(got), strerror(e), e);
    close(fd);
    return -e;
  }
  ZORQ_LOG(5, "[%s] Total %s entries is %d", kOp, kind, n);
  const size_t max_entries = (std::numeric_limits<uint32_t>::max() - 12) / 48;
  if (n < 0 || static_cast<size_t>(n) > max_entries) {
    ZORQ_LOG(3, "[%s] Refused %s entry count %d", kOp, kind, n);
    close(fd);
    return -EINVAL;
  }
  // Twelve bytes of header and 48 for each entry: two entries make 108 bytes, with the entries at
  // offsets 12 and 60. The limit above keeps this within 32 bits.
  size_t size = 12 + 48 * static_cast<size_t>(n);
  // The zero fill matters: the 17 name bytes end at offset 44 of an entry and the zero bytes after
  // them terminate the name, and entries missing from a short file stay zero.
  auto *rec = static_cast<unsigned char *>(calloc(1, size));
  if (!rec) {
    ZORQ_LOG(3, "[%s] Allocate memory for BriselList failed: rc=%d, %s(%d)", kOp, -1, strerror(ENOMEM), ENOMEM);
    close(fd);
    return -1;
  }
  // The header is the header's own size, the entry count, then two 16-bit values: 1 and the list
  // type.
  uint32_t header[2] = {12, static_cast<uint32_t>(n)};
  uint16_t tail[2] = {1, static_cast<uint16_t>(type)};
  memcpy(rec, header, 8);
  memcpy(rec + 8, tail, 4);
  for (int32_t i = 0; i < n; ++i) {
    unsigned char in[64];
    errno = 0;
    ssize_t r = read(fd, in, sizeof in);
    if (r != static_cast<ssize_t>(sizeof in)) {
      int e = errno;
      ZORQ_LOG(3, "[LOAD SOLIST] Read BriselList entry failed: rc=%d, %s(%d)", static_cast<int>(r), strerror(e), e);
      // A real read error abandons the whole list. With errno still 0 the file simply ended early,
      // and what was read is loaded under the original count.
      if (e) {
        free(rec);
        close(fd);
        return -e;
      }
      break;  // a short file: the rest stays zero
    }
    // A 64-byte file record shrinks to a 48-byte entry. The four copies change the order of the
    // fields, and the record's other bytes are dropped.
    unsigned char *out = rec + 12 + 48 * static_cast<size_t>(i);
    memcpy(out, in, 4);             // filter CRC
    memcpy(out + 4, in + 24, 20);   // SHA-1
    memcpy(out + 24, in + 8, 4);    // detected action
    memcpy(out + 28, in + 44, 17);  // virus name
  }
  close(fd);
  if (zorq_log_enabled(7)) {
    ZORQ_LOG(7, "[%s] BriselList Header: sourceType=%s count: %d", "dump_brisel_list",
             type == 1 ? "CDF_TYPE" : "UDF_TYPE", n);
    for (int32_t i = 0; i < n; ++i) {
      const unsigned char *e = rec + 12 + 48 * static_cast<size_t>(i);
      char name[18];
      memcpy(name, e + 28, 17);
      // The field has 17 bytes of name at most, so the copy gets its own terminator before it is
      // printed.
      name[17] = '\0';
      char sha[41];
      for (int k = 0; k < 20; ++k) snprintf(sha + 2 * k, 3, "%02x", e[4 + k]);
      uint32_t crc, action;
      memcpy(&crc, e, 4);
      memcpy(&action, e + 24, 4);
      ZORQ_LOG(7, "[%s][%.6d] VirusName=%s, FilterCRC=0x%.8X, SHA1=%s, DetectedAction=%d", "dump_brisel_list", i, name,
               crc, sha, static_cast<int>(action));
    }
  }
  int rc = NQLoadBriselList(h, static_cast<uint32_t>(size), rec);
  if (rc == 0)
    ZORQ_LOG(6, "NQLoadBriselList() succeeded, rc=%d", rc);
  else
    ZORQ_LOG(3, "NQLoadBriselList() failed, rc=%d", rc);
  free(rec);
  return rc;
}

// Builds the manager from the patterns in the current working directory, which must therefore be
// set before. Returns null if the engine cannot be started, the pattern path is refused, the main
// pattern is missing, or a pattern that is present cannot be read.
am_engine_manager *am_engine_manager_new(int xelo_enable, void *xelo_handle) {
  auto *m = static_cast<am_engine_manager *>(calloc(1, sizeof(am_engine_manager)));
  if (!m) return nullptr;
  m->type_tag = kEngineManagerType;
  uint32_t v[4] = {0, 0, 0, 0};
  NQGetVersion(v);
  // The third part of the engine's version is left out: the fourth serves as the build number here
  // and in sctrl_get_engine_version.
  std::string version = sctrl_engine_version_text(v[0], v[1], v[3]);
  ZORQ_LOG(2, "[SCAN] NQAPI engine: %s", version.c_str());
  WriteEngineVersions(SetScanEngineVersion(version.c_str()));
  bool ok = false;
  // Runs once; a break leads to the shared clean-up below with ok still false.
  do {
    if (NQInit(0, "ZRQ", 0, &m->handle) != 0) {
      ZORQ_LOG(3, "am_vm_engine_manager_new(): NQInit() failed.");
      // Reset so that the clean-up does not end a handle that was never opened.
      m->handle = 0;
      break;
    }
    if (xelo_enable) m->xelo_handle = static_cast<NQ_XELO_HANDLE *>(xelo_handle);
    // Has to come before the first read_family, which appends to the file.
    clear_pattern_info();
    set_paging(m->handle);
    if (NQSetPatternPath(m->handle, ".") != 0) {
      ZORQ_LOG(3, "am_vm_engine_manager_new(): NQSetPatternPath() failed.");
      break;
    }
    const char *main_family = xelo_enable ? "xelo$oth." : "mzq$sig.";
    int main_rc = read_family(m, main_family);
    if (main_rc == 0) ZORQ_LOG(3, "NQAPI pattern not found. %s", main_family);
    // Found, and its read failure logged: saying "not found" too would send
    // whoever reads the log looking for a file that is there.
    if (main_rc < 0) ZORQ_LOG(3, "[SCAN] NQAPI pattern %s found but could not be read", main_family);
    if (main_rc != 1) break;
    bool failed = false;
    const char *others[] = {"kvblack.", "kvwhite.", "pwaptn."};
    for (const char *family : others) {
      // This family is loaded only next to the mzq$sig. main pattern.
      if (xelo_enable && strcmp(family, "pwaptn.") == 0) continue;
      int rc = read_family(m, family);
      if (rc == 0) ZORQ_LOG(3, "NQAPI pattern %s not found.", family);
      // A missing secondary family is acceptable and only logged, but one that was found and could
      // not be read makes the whole start fail.
      if (rc < 0) failed = true;
      if (failed) break;
    }
    if (failed) break;
    log_pattern_versions(m->handle);
    log_major_types(m->handle);
    load_brisel_list(m->handle, "BriselListCDF.dat", 1);
    load_brisel_list(m->handle, "BriselListUDF.dat", 2);
    ok = true;
  } while (false);
  // No engines exist yet at this point, so the handle and the structure are all there is to
  // release.
  if (!ok) {
    if (m->handle) NQQuit(m->handle);
    free(m);
    return nullptr;
  }
  return m;
}

// Gives the manager back when it is usable, and null for a null pointer or a foreign tag.
const void *am_engine_manager_check(const am_engine_manager *manager) {
  return manager && manager->type_tag == kEngineManagerType ? manager : nullptr;
}

const void *am_engine_check(const am_engine *engine) {
  if (!engine) {
    ZORQ_LOG(3, "am_engine_check() faile, pam_engine = NULL.");
    return nullptr;
  }
  if (engine->type_tag != kEngineType) {
    // Prints a question mark instead of the tag, since a tag that does not match need not point to
    // readable text.
    ZORQ_LOG(3, "am_engine_check() failed pam_engine=%p typeinfo=[%s]", static_cast<const void *>(engine), "?");
    return nullptr;
  }
  return engine;
}

// Ends the handle, drops the configuration's reference and frees the engine. It does not take the
// engine out of the manager's list, so an engine deleted on its own must first go through
// am_engine_manager_unlink.
void am_engine_delete(am_engine *engine) {
  if (!engine || engine->type_tag != kEngineType) {
    ZORQ_LOG(3, "am_engine_delete(%p)", static_cast<void *>(engine));
    return;
  }
  engine_end_handle(engine);
  // Done before the reference is dropped, which may be the last one. The comparison spares a newer
  // engine that has since taken this one's place in the configuration.
  if (engine->info && engine->info->engine == engine) engine->info->engine = nullptr;
  am_config_info_ref_dec(engine->info);
  free(engine);
}

void am_engine_manager_delete(am_engine_manager *manager) {
  if (!am_engine_manager_check(manager)) return;
  ZORQ_LOG(7, "am_engine_manage count=%d", static_cast<int>(g_list_length(manager->engines)));
  int cleaned = 0;
  // Engines go before the manager's handle because their patterns came from it. Deleting an engine
  // leaves its list link intact, so l->next can still be read; g_list_free then releases the
  // links.
  for (GList *l = manager->engines; l; l = l->next, ++cleaned) am_engine_delete(static_cast<am_engine *>(l->data));
  ZORQ_LOG(7, "am_engine_manage clean count=%d", cleaned);
  g_list_free(manager->engines);
  if (manager->handle) NQQuit(manager->handle);
  free(manager);
}

// Makes an engine for one configuration: a handle of its own, patterns from the manager's handle,
// and the scan callbacks. The manager's list owns the result, and the engine holds one reference
// on info. It does not look for an existing engine of the same configuration.
am_engine *am_engine_new(am_engine_manager *manager, _scanctrl_am_config_info *info) {
  if (!am_engine_manager_check(manager) || !info) return nullptr;
  auto *e = static_cast<am_engine *>(calloc(1, sizeof(am_engine)));
  if (!e) return nullptr;
  e->type_tag = kEngineType;
  e->info = info;
  bool ok = false;
  do {
    // Held around NQInit and again around the pattern call, but not for the settings in between,
    // so scanning threads are not kept waiting for those.
    pthread_mutex_lock(&am_engine_mutex);
    int rc = NQInit(0, "ZRQ", 0, &e->handle);
    pthread_mutex_unlock(&am_engine_mutex);
    if (rc != 0) {
      e->handle = 0;
      ZORQ_LOG(3, "am_vm_engine_manager_init(): NQInit() failed.");
      break;
    }
    set_paging(e->handle);
    if (manager->xelo_handle) {
      rc = NQSetConfigEx(e->handle, NQCFG_XELO_HANDLE, manager->xelo_handle, 0);
      ZORQ_LOG(7, "NQSetConfigEx(%p) %d", static_cast<void *>(manager->xelo_handle), rc);
      if (rc != 0) ZORQ_LOG(3, "NQSetConfigEx() failed =0X%X", static_cast<unsigned>(rc));
    } else {
      ZORQ_LOG(6, "pengine_manager->m_pxelo_handle == NULL");
    }
    NQ_PLATFORM_INFO platform = {20, 12, {0, 0, 0}};
    rc = NQSetConfigEx(e->handle, NQCFG_PLATFORM_INFO, &platform, 0);
    if (rc == 0) {
      NQ_PLATFORM_INFO back = {};
      // Read back for the log only; neither call's outcome stops the engine from being made.
      NQGetConfigEx(e->handle, NQCFG_PLATFORM_INFO, &back, sizeof back);
      ZORQ_LOG(7, "NQGetConfigEx NQCFG_PLATFORM_INFO(%d, %d)", static_cast<int>(back.size),
               static_cast<int>(back.platform));
    } else {
      ZORQ_LOG(3, "NQSetConfigEx() NQCFG_PLATFORM_INFO failed =0X%X", static_cast<unsigned>(rc));
    }
    pthread_mutex_lock(&am_engine_mutex);
    // The second argument is the manager's handle, so the patterns are taken from there and no
    // pattern is searched for again.
    rc = NQReadVirusPattern(e->handle, manager->handle, nullptr, nullptr);
    pthread_mutex_unlock(&am_engine_mutex);
    if (rc != 0) {
      ZORQ_LOG(3, "am_vm_engine_manager_init(): NQReadVirusPattern() failed. error code: %d", rc);
      break;
    }
    // Registers the entry point of the detection code. A failure of this or the next three
    // registrations is logged, and the engine is kept.
    if ((rc = NQSetProcessFileCallBackFunc(e->handle, sctrl_process_file)) != 0)
      ZORQ_LOG(3, "sctrl_engine_scanfile_local(): NQSetProcessFileCallBackFunc() failed. error code: %d", rc);
    if ((rc = NQSetPreExtractArchFunc(e->handle, sctrl_pre_exact_arch)) != 0)
      ZORQ_LOG(3, "sctrl_engine_scanfile_local(): NQSetPreExtractArchFunc() failed. error code: %d", rc);
    if ((rc = NQSetPostExtractArchFunc(e->handle, sctrl_post_exact_arch)) != 0)
      ZORQ_LOG(3, "sctrl_engine_scanfile_local(): NQSetPostExtractArchFunc() failed. error code: %d", rc);
    if ((rc = NQSetOleEmbedCallBackFunc(e->handle, sctrl_process_ole_embed)) != 0)
      ZORQ_LOG(3, "sctrl_engine_scanfile_local(): NQSetOleEmbedCallBackFunc() failed. error code: %d", rc);
    ok = true;
  } while (false);
  // No reference on info has been taken yet, so this clean-up does not go through
  // am_engine_delete, which would drop one.
  if (!ok) {
    ZORQ_LOG(3, "am_engine_new()(%p)", static_cast<void *>(e));
    engine_end_handle(e);
    free(e);
    return nullptr;
  }
  // The settings are applied before the engine can be reached through info or the manager's list.
  am_engine_set_config(info, e);
  info->engine = e;
  am_config_info_ref_inc(info);
  manager->engines = g_list_prepend(manager->engines, e);
  return e;
}

// Configurations are compared by address, not by content. New engines are put at the head of the
// list, so the newest match is found.
am_engine *am_engine_manager_find_engine(am_engine_manager *manager, const _scanctrl_am_config_info *info) {
  if (!am_engine_manager_check(manager) || !info) return nullptr;
  for (GList *l = manager->engines; l; l = l->next) {
    auto *e = static_cast<am_engine *>(l->data);
    if (e->info == info) return e;
  }
  return nullptr;
}

// Removes the list entry only: the engine stays alive, and whoever unlinks it must delete it.
void am_engine_manager_unlink(am_engine_manager *manager, am_engine *engine) {
  if (am_engine_manager_check(manager)) manager->engines = g_list_remove(manager->engines, engine);
}

int am_engine_manager_count(am_engine_manager *manager) {
  return am_engine_manager_check(manager) ? static_cast<int>(g_list_length(manager->engines)) : 0;
}

int am_vm_engine_manager_start(_scanctrl_am_config_manager *configs, am_engine_manager *manager) {
  if (!scanctrl_am_config_manager_check(configs) || !am_engine_manager_check(manager)) return 0;
  // One engine for each configuration. One that cannot be made is logged by am_engine_new and
  // skipped, and the result is 0 in any case.
  for (GList *l = configs->m_configlist; l; l = l->next)
    am_engine_new(manager, static_cast<_scanctrl_am_config_info *>(l->data));
  return 0;
}

// Makes a further handle from an engine's handle and patterns. On success the caller owns *out and
// has to end it with NQQuit. A failure answers 14 with *out set to 0, except when the arguments
// are refused, where *out is left untouched.
int am_engine_clone_nqc(NQHANDLE *out, am_engine *engine) {
  if (!out || !am_engine_check(engine)) return 14;
  // One hold covers both engine calls, so each return below has to unlock first.
  pthread_mutex_lock(&am_engine_mutex);
  int rc = NQInit(0, "ZRQ", engine->handle, out);
  if (rc != 0) {
    ZORQ_LOG(3, "sctrl_engine_scanfile_local(): NQIinit() failed. error code: %d", rc);
    *out = 0;
    pthread_mutex_unlock(&am_engine_mutex);
    return 14;
  }
  rc = NQReadVirusPattern(*out, engine->handle, nullptr, nullptr);
  if (rc != 0) {
    ZORQ_LOG(3, "sctrl_engine_scanfile_local(): NQReadVirusPattern() failed. error code: %d", rc);
    // Called directly because the mutex is already held; engine_end_handle would try to lock it
    // again.
    NQQuit(*out);
    *out = 0;
    pthread_mutex_unlock(&am_engine_mutex);
    return 14;
  }
  pthread_mutex_unlock(&am_engine_mutex);
  return 0;
}

namespace {
// A file of the working directory, reached through root's links only (the
// pattern files are links into the patterns directory).
int64_t file_time_or_now(const char *path) {
  struct stat st;
  int fd = zorq_open_for_read_root_links(path, &st);
  // A file that cannot be opened gets the current time, so callers have no error to handle.
  if (fd < 0) return static_cast<int64_t>(time(nullptr));
  close(fd);
  return static_cast<int64_t>(st.st_mtime);
}
}  // namespace

// Returns 0 in every case; whether there is an answer shows in event->result, which is left alone
// when memory runs out.
int sctrl_get_engine_version(_zorq_event *event) {
  if (!event) return 0;
  auto *r = static_cast<zorq_engine_version *>(calloc(1, sizeof(zorq_engine_version)));
  if (!r) return 0;
  uint32_t v[4] = {0, 0, 0, 0};
  NQGetVersion(v);
  snprintf(r->name, sizeof r->name, "%s", "NQAPI");
  r->major = v[0];
  r->minor = v[1];
  r->build = v[3];
  r->time = file_time_or_now("./libnqapi.so");
  event->result = r;
  event->result_size = sizeof *r;
  // The result is a single block, so plain free is enough to release it.
  event->result_free = free;
  return 0;
}

// Reads the version numbers from the manager's loaded patterns, not from the files. Families with
// an error or the number 0 are left out, and if memory runs out the entries made so far are still
// returned.
int sctrl_get_patterns_version(am_engine_manager *manager, _zorq_event *event) {
  if (!event || !am_engine_manager_check(manager)) return 0;
  zorq_pattern_version *head = nullptr;
  for (const Family &f : kReplyOrder) {
    long n = 0;
    int rc = NQGetPatternProperty(manager->handle, NQPP_PATTERN_NUMBER, f.prefix, &n);
    if (rc != 0) {
      ZORQ_LOG(3, "NQGetPatternProperty() failed = 0X%X", static_cast<unsigned>(rc));
      continue;
    }
    if (n == 0) continue;
    auto *p = static_cast<zorq_pattern_version *>(calloc(1, sizeof(zorq_pattern_version)));
    if (!p) break;
    snprintf(p->display_name, sizeof p->display_name, "%s", f.display);
    p->major = static_cast<int32_t>(n / 100000);
    p->minor = static_cast<int32_t>((n / 100) % 1000);
    p->build = static_cast<int32_t>(n % 100);
    char path[96];
    // The file name carries the middle part of the number: 1234567 under mzq$sig. gives
    // ./mzq$sig.345, whose time is then reported.
    snprintf(path, sizeof path, "%s/%s%03d", ".", f.prefix, p->minor);
    p->time = file_time_or_now(path);
    p->next = head;
    head = p;
  }
  event->result = head;
  // The size of the first entry, not of the list; the others are reached through next, which is
  // why a function that frees the whole list is set below.
  event->result_size = head ? sizeof *head : 0;
  event->result_free = [](void *p) { zorq_event_free_patterns_version(static_cast<zorq_pattern_version *>(p)); };
  return 0;
}

// Loads the patterns and makes the engine manager; the engines themselves are made in
// sctrl_do_start. A failure leaves nothing behind and returns null.
_sctrl_obj *sctrl_do_init(int xelo_enable, void *xelo_handle) {
  auto *obj = static_cast<_sctrl_obj *>(calloc(1, sizeof(_sctrl_obj)));
  if (!obj) {
    ZORQ_LOG(3, "sctrl_do_init(): malloc() failed.");
    return nullptr;
  }
  obj->xelo_enable = xelo_enable;
  obj->engine_manager = am_engine_manager_new(xelo_enable, xelo_handle);
  if (!obj->engine_manager) {
    ZORQ_LOG(3, "sctrl_do_init(): am_engine_manager_new() failed.");
    free(obj);
    return nullptr;
  }
  obj->state = SCTRL_STATE_INIT;
  return obj;
}

int sctrl_do_start(_sctrl_manager *m, _sctrl_obj *obj) {
  if (!obj) {
    ZORQ_LOG(3, "sctrl_do_start(): sctrlObj is NULL.");
    return 3;
  }
  // Borrowed: sctrl_do_end does not release it.
  obj->manager = m;
  return am_vm_engine_manager_start(m ? m->m_pconfig_manager : nullptr, obj->engine_manager);
}

// Only checks its argument. The engines stay as they are until sctrl_do_end.
int sctrl_do_stop(_sctrl_obj *obj) {
  if (!obj) {
    ZORQ_LOG(3, "sctrl_do_stop(): sctrlObj is NULL.");
    return 3;
  }
  return 0;
}

// Deleting the engine manager also ends its engines and drops their references on the
// configurations, so no engine may be in use by now.
void sctrl_do_end(_sctrl_obj *obj) {
  if (!obj) return;
  am_engine_manager_delete(obj->engine_manager);
  free(obj);
}
