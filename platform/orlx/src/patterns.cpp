// Pattern files and the suspicious-object lists.
//
// A pattern file "<family>NNN" starts with the line "ORLXPTN <number>",
// NNN being (number / 100) % 1000; each further line is one signature
//   name|type text|level|hex bytes|options
// with the options, separated by ",": noclean, status=<n>, a1=<action>,
// a2=<action>, cloud. Empty lines and lines starting with "#" are comments.
// A line that does not parse is skipped and marks the file's status 1.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "engine.h"
#include "zorq_file.h"
#include "zorq_fileat_dir.h"

namespace orlx {
namespace {

const char *const kWhiteFamily = "kvwhite.";
// A pattern file is text of signatures; more than this is none of ours.
const size_t kMostPatternBytes = size_t{256} << 20;

// The 17 malware type names the engine reports.
const char *const kMajorTypes[] = {
    "Joke",
    "Trojan",
    "Virus",
    "Test_Virus",
    "Spyware",
    "Packer",
    "Generic",
    "Other",
    "Active Content",
    "Blocked File Type",
    "CVE Exploit",
    "Heuristic File",
    "CDF_",
    "UDF_",
    "Molvane",
    "Molvane Adc",
    "Predictive Detection",
};
const uint32_t kMajorTypeCount = sizeof kMajorTypes / sizeof kMajorTypes[0];

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

bool parse_long(const std::string &s, long *out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

bool parse_hex(const std::string &s, std::string *out) {
  if (s.empty() || s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(s[i])) || !isxdigit(static_cast<unsigned char>(s[i + 1]))) return false;
    out->push_back(static_cast<char>(strtol(s.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

bool parse_line(const std::string &line, const std::string &family, Signature *sig) {
  std::vector<std::string> f = split(line, '|');
  if (f.size() != 4 && f.size() != 5) return false;
  long level;
  if (f[0].empty() || f[1].empty() || !parse_long(f[2], &level) || !parse_hex(f[3], &sig->bytes)) return false;
  if (sig->bytes.size() >= kPairedLength) sig->pairs = pairs_of(sig->bytes);
  sig->name = f[0];
  sig->type = f[1];
  sig->level = static_cast<int>(level);
  sig->family = family;
  sig->white = family == kWhiteFamily;
  if (f.size() == 5 && !f[4].empty()) {
    for (const std::string &o : split(f[4], ',')) {
      long v;
      if (o == "noclean") {
        sig->noclean = true;
      } else if (o == "cloud") {
        sig->cloud = true;
      } else if (o.compare(0, 7, "status=") == 0 && parse_long(o.substr(7), &v)) {
        sig->has_status = true;
        sig->status = static_cast<int>(v);
      } else if (o.compare(0, 3, "a1=") == 0 && parse_long(o.substr(3), &v)) {
        sig->a1 = static_cast<int>(v);
      } else if (o.compare(0, 3, "a2=") == 0 && parse_long(o.substr(3), &v)) {
        sig->a2 = static_cast<int>(v);
      } else {
        return false;
      }
    }
  }
  return true;
}

// "<family>NNN": the three digits, or -1.
int suffix_number(const std::string &name, const std::string &family) {
  if (name.size() != family.size() + 3 || name.compare(0, family.size(), family) != 0) return -1;
  for (size_t i = family.size(); i < name.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(name[i]))) return -1;
  return atoi(name.c_str() + family.size());
}

}  // namespace

std::shared_ptr<const PairIndex> pairs_of(const std::string &bytes) {
  auto index = std::make_shared<PairIndex>();
  auto pair_at = [&bytes](size_t k) { return pair_key(bytes.data() + k); };
  for (size_t k = 0; k + 1 < bytes.size(); ++k) index->bits[pair_at(k) / 64] |= uint64_t{1} << (pair_at(k) % 64);
  uint32_t set = 0;
  for (size_t w = 0; w < 65536 / 64; ++w) {
    index->before[w] = set;
    set += count_bits(index->bits[w]);
  }
  // Counted by rank, then each pair's places filled from its end back, the
  // places taken from the first up: the last place comes first.
  std::vector<uint32_t> count(set + 1, 0);
  auto rank_of = [&index](unsigned pair) {
    const uint64_t below = index->bits[pair / 64] & ((uint64_t{1} << (pair % 64)) - 1);
    return index->before[pair / 64] + count_bits(below);
  };
  for (size_t k = 0; k + 1 < bytes.size(); ++k) ++count[rank_of(pair_at(k))];
  index->from.assign(set + 1, 0);
  for (uint32_t r = 0; r < set; ++r) index->from[r + 1] = index->from[r] + count[r];
  index->places.resize(bytes.size() > 0 ? bytes.size() - 1 : 0);
  for (size_t k = 0; k + 1 < bytes.size(); ++k) {
    const uint32_t r = rank_of(pair_at(k));
    index->places[index->from[r] + --count[r]] = static_cast<uint32_t>(k);
  }
  return index;
}

bool parse_pattern_file(const std::string &path, const std::string &family, bool header_only, ParsedFile *out) {
  // Read by the safe reader, never waiting on a FIFO; the pattern files of
  // the working directory are root's links into the patterns directory,
  // followed under the walk's rule.
  std::string text;
  if (!zorq_read_file_root_links(path.c_str(), kMostPatternBytes, text)) return false;
  std::istringstream in(text);
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.compare(0, 8, "ORLXPTN ") != 0 || !parse_long(line.substr(8), &out->number) || out->number < 0) return false;
  if (header_only) return true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Signature sig;
    if (parse_line(line, family, &sig))
      out->sigs.push_back(sig);
    else
      out->status = 1;
  }
  return true;
}

bool find_newest(const std::string &dir, const std::string &family, std::string *name, long *number) {
  // The names of the directory the walk holds.
  int fd = -1;
  std::vector<std::string> names;
  if (zorq_fileat_open_dir_here(dir, &fd) != 0) return false;
  int rc = zorq_fileat_list(fd, &names);
  close(fd);
  if (rc != 0) return false;
  bool found = false;
  for (const std::string &n : names) {
    int nnn = suffix_number(n, family);
    if (nnn < 0) continue;
    ParsedFile f;
    // A file whose name does not follow its number is none of ours.
    if (!parse_pattern_file(dir + "/" + n, family, true, &f) || (f.number / 100) % 1000 != nnn) continue;
    if (!found || f.number > *number) {
      found = true;
      *name = n;
      *number = f.number;
    }
  }
  return found;
}

}  // namespace orlx

using namespace orlx;

namespace {

void fill_info(NQPATTERNINFO *info, const std::string &name, const ParsedFile &f, bool counted) {
  if (!info) return;
  memset(info, 0, sizeof *info);
  info->pi_Status = f.status;
  info->pi_Count = counted ? static_cast<uint32_t>(f.sigs.size()) : 0;
  info->pi_Number = f.number;
  snprintf(info->pi_Name, sizeof info->pi_Name, "%s", name.c_str());
}

// A new set made from the handle's current one (null when the handle is
// gone); the caller installs it.
std::shared_ptr<PatternSet> copy_set(NQHANDLE h) {
  std::shared_ptr<const PatternSet> current;
  {
    HandleLock p(h);
    if (!p) return nullptr;
    current = p->patterns;
  }
  return current ? std::make_shared<PatternSet>(*current) : std::make_shared<PatternSet>();
}

// Installs set as the handle's, unless the handle is gone.
void install_set(NQHANDLE h, std::shared_ptr<const PatternSet> set) {
  HandleLock p(h);
  if (p) p->patterns.swap(set);
}

}  // namespace

// Definitions of the interface (C linkage from its header).

int NQGetLastPattern(const char *dir, const char *family, NQPATTERNINFO *info, int validate) {
  ORLX_CALL("NQGetLastPattern", "%s, %s, %d", dir ? dir : "(null)", family ? family : "(null)", validate);
  if (!dir || !family || !info) return call_.Ret(NQ_ERR_INVALID_PARAM);
  std::string name;
  long number = 0;
  if (!find_newest(dir, family, &name, &number)) return call_.Ret(NQ_ERR_NOT_FOUND);
  ParsedFile f;
  if (!parse_pattern_file(std::string(dir) + "/" + name, family, !validate, &f)) return call_.Ret(NQ_ERR_NOT_FOUND);
  fill_info(info, name, f, validate != 0);
  return call_.Ret(0);
}

int NQFindNewestPattern(NQHANDLE h, const char *dir, const char *family, char *name) {
  ORLX_CALL("NQFindNewestPattern", "%lu, %s, %s", h, dir ? dir : "(null)", family ? family : "(null)");
  if (!handle_exists(h)) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!dir || !family || !name) return call_.Ret(NQ_ERR_INVALID_PARAM);
  std::string n;
  long number = 0;
  if (!find_newest(dir, family, &n, &number)) return call_.Ret(NQ_ERR_NOT_FOUND);
  snprintf(name, NQ_PATTERN_NAME_MAX, "%s", n.c_str());
  return call_.Ret(0);
}

int NQReadVirusPattern(NQHANDLE h, NQHANDLE parent, const char *family, NQPATTERNINFO *info) {
  ORLX_CALL("NQReadVirusPattern", "%lu, %lu, %s", h, parent, family ? family : "(null)");
  if (parent) {
    // The parent's set, shared read-only, never read again nor copied: the
    // thread's kept own reference when it is to that set.
    OwnReferences *kept = own_references();
    std::shared_ptr<const PatternSet> shared;  // read only when the kept one is not the parent's
    int refused = 0;
    {
      HandleLock src(parent);
      if (!src)
        refused = NQ_ERR_INVALID_HANDLE;
      else if (!src->patterns)
        refused = NQ_ERR_NO_PATTERN;
      else if (!kept || kept->patterns != src->patterns)
        shared = src->patterns;
    }
    std::shared_ptr<const PatternSet> own;
    if (!refused && !shared) {
      own = kept->own_patterns;
    } else if (!refused) {
      own = own_reference(shared);
      if (kept) {
        kept->patterns = std::move(shared);
        kept->own_patterns = own;
      }
    }
    HandleLock p(h);
    if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);  // the handle's error comes first
    if (refused) return call_.Ret(refused);
    p->patterns.swap(own);  // the one replaced goes after the lock
    return call_.Ret(0);
  }
  std::string dir;
  {
    HandleLock p(h);
    if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
    if (!family) return call_.Ret(NQ_ERR_INVALID_PARAM);
    dir = p->settings->pattern_path;
  }
  std::string name;
  long number = 0;
  ParsedFile f;
  if (!find_newest(dir, family, &name, &number) || !parse_pattern_file(dir + "/" + name, family, false, &f))
    return call_.Ret(NQ_ERR_NOT_FOUND);
  auto set = copy_set(h);
  if (set) {
    std::vector<Signature> kept;
    for (Signature &s : set->sigs)
      if (s.family != family) kept.push_back(s);
    kept.insert(kept.end(), f.sigs.begin(), f.sigs.end());
    set->sigs.swap(kept);
    set->max_len = 0;
    for (const Signature &s : set->sigs) set->max_len = std::max(set->max_len, s.bytes.size());
    set->families[family] = Loaded{name, f.number};
    install_set(h, std::move(set));
  }
  fill_info(info, name, f, true);
  return call_.Ret(0);
}

int NQGetPatternProperty(NQHANDLE h, uint32_t id, const char *family, void *out) {
  ORLX_CALL("NQGetPatternProperty", "%lu, 0x%X, %s", h, id, family ? family : "(null)");
  HandleLock p(h);
  if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!out) return call_.Ret(NQ_ERR_INVALID_PARAM);
  if (id == NQPP_PATTERN_NUMBER) {
    if (!family) return call_.Ret(NQ_ERR_INVALID_PARAM);
    long number = 0;
    if (p->patterns) {
      auto it = p->patterns->families.find(family);
      if (it != p->patterns->families.end()) number = it->second.number;
    }
    *static_cast<long *>(out) = number;  // 0: the family is not loaded
    return call_.Ret(0);
  }
  if (id == NQPP_QUERY_MAJOR) {
    NQ_PROPERTY_DESC *d = static_cast<NQ_PROPERTY_DESC *>(out);
    if (d->count == 0) return call_.Ret(kMajorTypeCount);
    if (!d->records) return call_.Ret(NQ_ERR_INVALID_PARAM);
    uint32_t n = std::min(d->count, kMajorTypeCount);
    uint8_t *rec = static_cast<uint8_t *>(d->records);
    for (uint32_t i = 0; i < n; ++i, rec += NQ_TYPE_RECORD_SIZE) {
      memset(rec, 0, NQ_TYPE_RECORD_SIZE);
      snprintf(reinterpret_cast<char *>(rec + NQ_TYPE_TEXT_OFFSET), NQ_TYPE_TEXT_SIZE, "%s", kMajorTypes[i]);
    }
    return call_.Ret(n);
  }
  return call_.Ret(NQ_ERR_UNSUPPORTED);
}

int NQLoadBriselList(NQHANDLE h, uint32_t size, const void *record) {
  ORLX_CALL("NQLoadBriselList", "%lu, %u, %p", h, size, record);
  if (!handle_exists(h)) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!record) return call_.Ret(NQ_ERR_INVALID_PARAM);
  if (size < sizeof(NQ_BRISEL_HEADER)) return call_.Ret(NQ_ERR_BAD_SIZE);
  NQ_BRISEL_HEADER hd;
  memcpy(&hd, record, sizeof hd);
  if (hd.header_size != sizeof hd || hd.count > (UINT32_MAX - sizeof hd) / sizeof(NQ_BRISEL_ENTRY) ||
      size != sizeof hd + hd.count * sizeof(NQ_BRISEL_ENTRY))
    return call_.Ret(NQ_ERR_BAD_SIZE);
  if (hd.version != 1 || (hd.source_type != NQ_SOURCE_CDF && hd.source_type != NQ_SOURCE_UDF))
    return call_.Ret(NQ_ERR_INVALID_PARAM);
  std::vector<ListEntry> entries;
  const uint8_t *at = static_cast<const uint8_t *>(record) + sizeof hd;
  for (uint32_t i = 0; i < hd.count; ++i, at += sizeof(NQ_BRISEL_ENTRY)) {
    NQ_BRISEL_ENTRY e;
    memcpy(&e, at, sizeof e);
    ListEntry le;
    memcpy(le.sha1, e.sha1, 20);
    le.action = e.detected_action;
    le.name.assign(e.virus_name, strnlen(e.virus_name, sizeof e.virus_name));
    entries.push_back(le);
  }
  auto set = copy_set(h);
  if (set) {
    set->lists[hd.source_type].swap(entries);
    install_set(h, std::move(set));
  }
  keep_list_record(record, size);
  return call_.Ret(0);
}
