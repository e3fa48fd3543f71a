// The on-demand scan request and report as JSON (cJSON).
#include <stdlib.h>
#include <string.h>

#include <string>

#include <cjson/cJSON.h>

#include "zorq_cmd_convert.h"
#include "zorq_log.h"

namespace {

// Counts the NUL: the longest path accepted is 1023 bytes.
const size_t kMaxPath = 1024;

// Scan-control action of a report entry -> the agent's code.
int ReportAction(int scan_code) {
  // Codes 0 and 25 both become 1. A code without a row, such as 1, is reported as 0.
  static const struct { int scan, agent; } kReport[] = {{0, 1}, {2, 3}, {3, 4}, {4, 2}, {5, 6}, {25, 1}};
  for (const auto &r : kReport)
    if (r.scan == scan_code) return r.agent;
  return 0;
}

// Valid UTF-8 as it stands; every byte that starts no well-formed sequence
// becomes U+FFFD, so that one odd file name cannot empty the report.
std::string Utf8Clean(const char *s) {
  std::string out;
  if (!s) return out;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  while (*p) {
    unsigned b = *p;
    size_t n = 0;
    // min is the smallest code point that needs a sequence of this length; it exposes overlong
    // forms.
    uint32_t c = 0, min = 0;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++p;
      continue;
    }
    // C0, C1 and F5 to FF can start no valid sequence, and 80 to BF only continue one; they match
    // no branch and leave n at 0.
    if (b >= 0xC2 && b <= 0xDF)
      n = 1, c = b & 0x1F, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF)
      n = 2, c = b & 0x0F, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4)
      n = 3, c = b & 0x07, min = 0x10000;
    bool ok = n > 0;
    // Stops at the first byte that is no continuation. The closing NUL is such a byte, so a
    // sequence cut off at the end is not read past.
    for (size_t i = 1; ok && i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80)
        ok = false;
      else
        c = (c << 6) | (p[i] & 0x3F);
    }
    // E0 80 AF decodes to 0x2F, below 0x800, and is refused as overlong; ED A0 80 decodes to the
    // surrogate 0xD800.
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(reinterpret_cast<const char *>(p), n + 1);
      p += n + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so that valid text behind a bad lead byte survives: C3 41
      // becomes U+FFFD and "A".
      ++p;
    }
  }
  return out;
}

// Does the JSON text escape a NUL ("\u0000")? cJSON's C strings would end
// there, and a path would name another file.
bool HasEscapedNul(const char *t) {
  for (const char *p = t; *p; ++p) {
    if (*p != '\\') continue;
    // Steps onto the escaped character, so an escaped backslash followed by the plain text u0000
    // is not mistaken for a NUL.
    ++p;
    if (*p == 'u' && p[1] == '0' && p[2] == '0' && p[3] == '0' && p[4] == '0') return true;
    // After a lone backslash at the end, the loop's own step would go past the NUL.
    if (!*p) break;
  }
  return false;
}

}  // namespace

// On -1 the request may be partly filled, so the caller's cleanup must cover that case too.
// batch_id has to be null or a malloc'd string on entry, because it is freed before it is
// replaced.
int convert_ods_sync_request(zorq_ods_sync_request *request, const char *text) {
  if (!request || !text || HasEscapedNul(text)) return -1;
  cJSON *root = cJSON_Parse(text);
  if (!root) return -1;
  int rc = -1;
  const cJSON *batch = cJSON_GetObjectItemCaseSensitive(root, "batchID");
  const cJSON *trace = cJSON_GetObjectItemCaseSensitive(root, "traceID");
  const cJSON *action = cJSON_GetObjectItemCaseSensitive(root, "action");
  const cJSON *files = cJSON_GetObjectItemCaseSensitive(root, "fileLists");
  // A "fileLists" that is no array fails like a missing one: cJSON would
  // size it 0.
  if (cJSON_IsString(batch) && cJSON_IsString(trace) && action && cJSON_IsArray(files)) {
    free(request->batch_id);
    request->batch_id = strdup(batch->valuestring);
    strncpy(request->trace_id, trace->valuestring, sizeof request->trace_id - 1);
    request->trace_id[sizeof request->trace_id - 1] = '\0';
    int code = 0;
    // Converting a double outside int's range is undefined, so such a number, like an action that
    // is no number, counts as code 0.
    if (cJSON_IsNumber(action) && action->valuedouble >= -2147483648.0 && action->valuedouble <= 2147483647.0)
      code = static_cast<int>(action->valuedouble);
    request->action = static_cast<int16_t>(zorq_agent_action_to_scan(code));
    int n = cJSON_GetArraySize(files);
    if (request->batch_id) {
      request->file_count = static_cast<uint32_t>(n);
      // An empty list is a success with null files. calloc leaves unfilled entries null, so a list
      // that breaks off halfway can still be freed over its full count.
      request->files = n ? static_cast<char **>(calloc(static_cast<size_t>(n), sizeof(char *))) : nullptr;
      if (n && !request->files) {
        // The count must not promise entries that a null array does not have.
        request->file_count = 0;
      } else {
        rc = 0;
        int i = 0;
        for (const cJSON *f = files->child; f; f = f->next, ++i) {
          if (!cJSON_IsString(f) || strlen(f->valuestring) >= kMaxPath) {
            rc = -1;
            break;
          }
          request->files[i] = strdup(f->valuestring);
          if (!request->files[i]) {
            rc = -1;
            break;
          }
        }
      }
    }
  }
  // The cJSON items used above all lie inside root; the request keeps only copies.
  cJSON_Delete(root);
  return rc;
}

// The caller frees the result, which is why failures return a heap copy of "" and not a literal.
// Without a response the counts are 0 and the list is empty; without a request both ids are left
// out.
char *convert_ods_sync_report(int rc, const zorq_ods_sync_request *request, const zorq_ods_sync_response *response) {
  cJSON *root = cJSON_CreateObject();
  if (!root) return strdup("");
  cJSON_AddNumberToObject(root, "errorCode", rc);
  if (request) {
    cJSON_AddStringToObject(root, "batchID", Utf8Clean(request->batch_id).c_str());
    // Bounded by the field's size, in case trace_id fills it without a NUL.
    std::string trace(request->trace_id, strnlen(request->trace_id, sizeof request->trace_id));
    cJSON_AddStringToObject(root, "traceID", Utf8Clean(trace.c_str()).c_str());
  }
  cJSON_AddNumberToObject(root, "numOfFileScanned", response ? response->files_scanned : 0);
  cJSON_AddNumberToObject(root, "numOfFileInfected", response ? response->files_infected : 0);
  cJSON *list = cJSON_AddArrayToObject(root, "infectedFiles");
  for (const zorq_ods_sync_infected_file *f = response ? response->infected : nullptr; f && list; f = f->next) {
    cJSON *item = cJSON_CreateObject();
    if (!item) break;
    // Attached before it is filled, so deleting root also frees an item whose filling breaks off.
    cJSON_AddItemToArray(list, item);
    cJSON_AddStringToObject(item, "eventType", "am");
    cJSON *ev = cJSON_AddObjectToObject(item, "event");
    if (!ev) break;
    cJSON_AddStringToObject(ev, "path", Utf8Clean(f->path).c_str());
    cJSON_AddStringToObject(ev, "virusName", Utf8Clean(f->virus_name).c_str());
    cJSON_AddNumberToObject(ev, "virusMajorType", f->major_type);
    cJSON_AddNumberToObject(ev, "action", ReportAction(f->action));
    // A missing or empty id stays empty instead of becoming a bare ".qtn".
    std::string q = f->quarantine_id && *f->quarantine_id ? Utf8Clean(f->quarantine_id) + ".qtn" : "";
    cJSON_AddStringToObject(ev, "quarantineID", q.c_str());
    // Event code 2 is reported as 0; other codes go out as they are.
    cJSON_AddNumberToObject(ev, "errorCode", f->event_code == 2 ? 0 : f->event_code);
  }
  char *text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (!text) return strdup("");
  // cJSON's allocator is malloc here; the caller frees with free().
  return text;
}
