// Exclusions: scan directories, extension lists, wildcard folder, file-name
// and process exceptions, exact file and folder exceptions. Runs on the
// scan's thread without a lock; every failure lets the file be scanned.
#include "scanctrl_exclusion.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "grenmo.h"
#include "scanctrl.h"
#include "zorq_event.h"
#include "zorq_exception_records.h"
#include "zorq_log.h"

namespace {

const size_t kPathMax = 1024;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The requester's volume look-up, through the file-access object; true when
// it filled the volume text.
bool lookup_volume(NQIOPlugIn *io, zorq_scan_result *r) {
  if (!io || !io->ioctl) return false;
  uint32_t size = 4;
  zorq_dos_volume_query q = {r->dos_name, &size, &r->access_origin, &r->path_style};
  if (io->ioctl(io->handle, ZORQ_IOCTL_DOS_VOLUME, &q) != 0) return false;
  r->dos_name[4] = '\0';
  return r->path_style == 1;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal bytes need no folding: most of a path matches byte for byte.
bool same(char a, char b) { return a == b || fold(a) == fold(b); }

bool texts_equal(const char *a, const char *b) {
  while (*a && same(*a, *b)) ++a, ++b;
  return same(*a, *b);
}

// item (n bytes) contains path (path_len bytes) as a folder: a case-blind
// prefix followed by a separator in either; the item itself is not inside.
// Compared byte for byte first: a path mostly matches in its own case.
bool folder_contains(const char *item, size_t n, const char *path, size_t path_len) {
  if (n == 0 || path_len <= n) return false;
  if (memcmp(item, path, n) != 0)
    for (size_t k = 0; k < n; ++k)
      if (!same(item[k], path[k])) return false;
  return is_sep(item[n - 1]) || is_sep(path[n]);
}

bool compare(const char *item, size_t n, const char *path, size_t path_len, bool folder) {
  return folder ? folder_contains(item, n, path, path_len) : texts_equal(item, path);
}

// One list item (n bytes) against the target path (r->path, path_len
// bytes), exact or as a folder.
bool cmp_path(NQIOPlugIn *io, zorq_scan_result *r, const char *item, size_t n, bool folder, size_t path_len) {
  const char *path = r->path;
  if (!item || !*item || !path) return false;
  bool drive = item[0] != '\\' && item[1] == ':';
  if (!drive) {
    bool hit = compare(item, n, path, path_len, folder);
    ZORQ_LOG(7, "[SCAN/%X] compare path(%s,%s): %s", r->tag, item, path, hit ? "matched" : "not matched");
    return hit;
  }
  if (r->dos_name_offset <= 0 || r->access_origin != 0) return false;
  if (static_cast<size_t>(r->dos_name_offset) > path_len) return false;  // past the path
  const char *tail = path + r->dos_name_offset;
  bool hit = compare(item + 2, n - 2, tail, path_len - static_cast<size_t>(r->dos_name_offset), folder);
  ZORQ_LOG(7, "[SCAN/%X] compare path(%s,%s): %s", r->tag, item + 2, tail, hit ? "matched" : "not matched");
  if (!hit) return false;
  if (r->path_style == 0 && !lookup_volume(io, r)) return false;
  bool vol = strncasecmp(r->dos_name, item, 2) == 0;
  ZORQ_LOG(7, "[SCAN/%X] compare dos_volume(%s,%.*s): %s", r->tag, r->dos_name, 2, item,
           vol ? "matched" : "not matched");
  return vol;
}

// The directory as the wildcard folder exceptions see it: ending in "/" for a
// Unix path; a guest device path reads as a drive-letter path ending in "\"
// once the volume is known.
std::string folder_text(NQIOPlugIn *io, zorq_scan_result *r, const std::string &dir) {
  if (!dir.empty() && dir[0] == '/') return dir + "/";
  if (r->path_style != 1 && !lookup_volume(io, r)) {
    ZORQ_LOG(7, "[SCAN] %s - Can't get the dos name", r->path);
    return dir;
  }
  std::string folder = dir + "\\";
  if (r->dos_name_offset >= 2) {
    size_t from = static_cast<size_t>(r->dos_name_offset) - 2;
    if (from + 2 <= folder.size()) {
      folder = folder.substr(from);
      folder[0] = r->dos_name[0];
      folder[1] = r->dos_name[1];
    }
  }
  return folder;
}

bool ext_in_list(char **list, const char *ext, bool wildcard) {
  if (!list) return false;
  for (char **p = list; *p; ++p)
    if (wildcard ? zorq_wildcard_match(*p, ext) : texts_equal(*p, ext)) return true;
  return false;
}

}  // namespace

int exclusion_matching(const char *text, char **patterns) {
  if (!text || !patterns) return 0;
  for (char **p = patterns; *p; ++p) {
    if (zorq_wildcard_match(*p, text)) {
      ZORQ_LOG(7, "MATCH - target string %s, filter %s", text, *p);
      return 1;
    }
  }
  return 0;
}

const char *scanctrl_get_fname_offset(const char *path, int *after_sep, int *after_dot, int *after_colon) {
  if (!path) return path;
  for (int i = 0; path[i]; ++i) {
    if (is_sep(path[i]) && after_sep) *after_sep = i + 1;
    if (path[i] == '.' && after_dot) *after_dot = i + 1;
    if (path[i] == ':' && after_colon) *after_colon = i + 1;
  }
  return path;
}

int wildcard_process_matching(const zorq_scan_result *r) {
  if (!r || !r->process_image_path) return 0;
  zorq_wildcard_match_request req = {ZORQ_WILDCARD_MATCH_PROC_IMAGE, 0, r->process_image_path, {0, 0}};
  zorq_event_result answer = {nullptr, 0, nullptr};
  // Lent for the synchronous send: the event never frees it.
  if (zorq_send_lent_payload(ZORQ_MODULE_ID_EXCEPTION_MODULE, SCANCTRL_MODULE_ID,
                             ZORQ_EVENT_EXCEPTION_WILDCARD_MATCH_ID, 0, &req, sizeof req, &answer) != 0)
    return 0;
  int excluded = answer.data && answer.size >= 1 && *static_cast<const uint8_t *>(answer.data) != 0;
  if (answer.data) answer.free(answer.data);
  return excluded;
}

int file_in_exclude_table(NQIOPlugIn *io, _scanctrl_am_config_info *info, zorq_scan_result *r) {
  if (!r || !r->path) return 0;
  const char *path = r->path;
  const uint32_t tag = r->tag;
  // First pass: the last separator and dot, a drive colon, a stream; and
  // the last of each separator in the whole path, stream included. A path
  // without a colon (most) is read backwards by the library's searches; one
  // with a colon is walked a character at a time.
  long last_sep = -1, last_dot = -1, ads = -1;
  const char *last_slash = nullptr, *last_back = nullptr;
  size_t i = strnlen(path, kPathMax);
  if (i >= kPathMax) {
    ZORQ_LOG(3, "[SCAN/%X] i >= PATH_MAX", tag);
    ZORQ_LOG(3, "file_in_exclude_table() failed.");
    return 0;
  }
  if (!memchr(path, ':', i)) {
    last_slash = static_cast<const char *>(memrchr(path, '/', i));
    last_back = static_cast<const char *>(memrchr(path, '\\', i));
    const char *sep = !last_back || (last_slash && last_slash > last_back) ? last_slash : last_back;
    if (sep) last_sep = sep - path;
    const char *dot = static_cast<const char *>(memrchr(path, '.', i));
    if (dot) last_dot = dot - path;
  } else {
    for (i = 0; path[i]; ++i) {
      const char c = path[i];
      if (c == '/')
        last_slash = path + i;
      else if (c == '\\')
        last_back = path + i;
      if (ads >= 0) continue;
      if (is_sep(c)) {
        last_sep = static_cast<long>(i);
      } else if (c == '.') {
        last_dot = static_cast<long>(i);
      } else if (c == ':') {
        if (last_sep < 0) {
          ZORQ_LOG(7, "[SCAN/%X] file in disk %c (%d)", tag, i > 0 ? path[i - 1] : ' ', static_cast<int>(i));
        } else {
          ads = static_cast<long>(i);
          ZORQ_LOG(7, "[SCAN/%X] ADS pos=%d", tag, static_cast<int>(i));
        }
      }
    }
  }
  const size_t len = i;
  const size_t name_end = ads >= 0 ? static_cast<size_t>(ads) : len;
  // The directory and the name as texts only where they are used: most
  // files are matched on their extension and whole path alone.
  auto dir_text = [&]() {
    if (last_sep < 0) return std::string("\\");
    if (last_sep == 0 && path[0] == '/') return std::string("/");
    return std::string(path, static_cast<size_t>(last_sep));
  };
  const size_t name_at = last_sep < 0 ? 0 : static_cast<size_t>(last_sep) + 1;
  // The extension is read from the result's copy; only when that copy
  // cannot be made is it kept here.
  const char *ext = "";
  std::string ext_kept;
  if (last_dot > last_sep) {
    const size_t n = name_end - static_cast<size_t>(last_dot) - 1;
    auto *copy = static_cast<char *>(malloc(n + 1));
    if (copy) {
      memcpy(copy, path + last_dot + 1, n);
      copy[n] = '\0';
      free(r->text560);
      r->text560 = copy;
      ext = copy;
    } else {
      ext_kept.assign(path + last_dot + 1, n);
      ext = ext_kept.c_str();
    }
  }
  const bool stream = ads >= 0;
  if (zorq_log_enabled(7)) {
    const std::string file(path + name_at, name_end - name_at);
    ZORQ_LOG(7, "[SCAN/%X] dir:[%s], file:[%s], ext:[%s] ads:[%s]", tag, dir_text().c_str(), file.c_str(), ext,
             stream ? path + ads + 1 : "");
  }
  if (stream) ZORQ_LOG(6, "[SCAN/%X] [%s] FOUND: ADS stream ", tag, path);
  if (!info) {
    ZORQ_LOG(3, "[SCAN/%X] pam_config_info == NULL", tag);
    ZORQ_LOG(3, "file_in_exclude_table() failed.");
    return 0;
  }
  const bool wildcard_ext = (info->list_options & 2u) != 0;

  // 1. Scan directories.
  bool whole_disk = r->scan_type == 1 &&
                    (r->profile_type == ZORQ_SCAN_PROFILE_MANUAL || r->profile_type == ZORQ_SCAN_PROFILE_SCHEDULED);
  if (info->scan_dir_array && !whole_disk) {
    bool compared = false, inside = false;
    for (int k = 0; info->scan_dir_array[k]; ++k) {
      const char *item = info->scan_dir_array[k];
      const size_t n = strlen(item);
      ZORQ_LOG(7, "[SCAN/%X] (%d)scan_dir_array: [%s]", tag, k, item);
      if (memchr(item, '*', n)) {
        ZORQ_LOG(7, "[SCAN/%X] scan_dir_array %s has wildcard, ignore.", tag, item);
        continue;
      }
      compared = true;
      if (cmp_path(io, r, item, n, true, len)) {
        ZORQ_LOG(7, "[SCAN/%X] scan_dir_array  FOUND: %s continue to check!", tag, item);
        inside = true;
        break;
      }
    }
    if (compared && !inside) {
      ZORQ_LOG(6, "[SCAN/%X] Not in the scan_dir_array [%s]", tag, path);
      return SCTRL_EXCLUDE_DIRECTORY;
    }
  }

  // 2. and 3. Excluded and blocked extensions.
  if (!stream && ext_in_list(info->extlist_ProcessExclude, ext, wildcard_ext)) {
    ZORQ_LOG(6, "[SCAN/%X] extlist_ProcessExclude  FOUND: %s", tag, ext);
    return SCTRL_EXCLUDE_EXTENSION;
  }
  if (!stream && ext_in_list(info->extlist_ProcessBlock, ext, wildcard_ext)) {
    ZORQ_LOG(6, "[SCAN/%X] extlist_ProcessBlock  FOUND: %s", tag, ext);
    return SCTRL_BLOCK_EXTENSION;
  }

  // 4. Wildcard exceptions, for local and network files.
  if (r->access_origin == 0 || r->access_origin == 2) {
    if (info->exception_dir_list) {
      std::string folder = folder_text(io, r, dir_text());
      if (folder.size() >= kPathMax - 1) {
        ZORQ_LOG(3, "target length %d >= PATH_MAX, skip wildcard matching.", static_cast<int>(folder.size()));
      } else if (exclusion_matching(folder.c_str(), info->exception_dir_list)) {
        ZORQ_LOG(6, "[SCAN/%X] exception_dir_list FOUND: %s", tag, folder.c_str());
        return SCTRL_EXCLUDE_DIRECTORY;
      }
    }
    const char *name = path[0] == '/' || !last_back ? last_slash : last_back;
    if (name && name[1] && exclusion_matching(name + 1, info->exception_file_list)) {
      ZORQ_LOG(6, "[SCAN/%X] exception_file_list FOUND: %s", tag, name + 1);
      return SCTRL_EXCLUDE_FILE_NAME;
    }
    if (r->process_image_path && *r->process_image_path && wildcard_process_matching(r)) {
      ZORQ_LOG(6, "[SCAN/%X] process exception FOUND: %s", tag, r->process_image_path);
      return SCTRL_EXCLUDE_PROCESS;
    }
  }

  // 5. and 6. The same lists as literal paths.
  if (info->exception_file_list)
    for (char **p = info->exception_file_list; *p; ++p)
      if (cmp_path(io, r, *p, strlen(*p), false, len)) {
        ZORQ_LOG(6, "[SCAN/%X] exception_file_list  FOUND: %s", tag, *p);
        return SCTRL_EXCLUDE_FILE_NAME;
      }
  if (info->exception_dir_list)
    for (char **p = info->exception_dir_list; *p; ++p)
      if (cmp_path(io, r, *p, strlen(*p), true, len)) {
        ZORQ_LOG(6, "[SCAN/%X] exception_dir_list  FOUND: %s", tag, *p);
        return SCTRL_EXCLUDE_DIRECTORY;
      }

  // 7. Extensions to scan.
  if (!stream && info->extlist_Process) {
    if (ext_in_list(info->extlist_Process, ext, wildcard_ext)) {
      ZORQ_LOG(7, "[SCAN/%X] extlist_Process_array  FOUND: %s", tag, ext);
      return SCTRL_EXCLUDE_NONE;
    }
    return SCTRL_EXCLUDE_EXTENSION;
  }
  return SCTRL_EXCLUDE_NONE;
}
