// The active-content check of scan control: the file's data type, then an
// inspection chosen by it, recorded as pseudo detections in the result.
#include "sapscan.h"
#include "sapscan_log.h"
#include "zorq_scan.h"

namespace {

// Picks a script inspection by a file's data type and records a hit as a detection with its own
// status. am_engine_check_mime_type puts the type pair into the result and
// am_engine_scan_active_content branches on it, so the check must run first on the same result.
// The engine's services come through the table sapscan_engine_calls, whose entries may be null and
// are tested before use.
constexpr int kStatusActiveContent = 12;

// The status is set even when no add_virus_info is there to take the name, so it shows a hit by
// itself.
void record(zorq_scan_result *r, const char *what) {
  if (sapscan_engine_calls.add_virus_info)
    sapscan_engine_calls.add_virus_info(r, nullptr, what, kStatusActiveContent, 8);
  r->scan_status = kStatusActiveContent;
}

// Type -1 is decided by its subtype: (-1, 12) is text, (-1, 1) goes to the script file branch and
// (-1, 11) to the general scan at the end.
bool is_text_type(int t, int st) {
  return t == 18 || t == 28 ||
         (t == -1 && (st == 10 || st == 12 || st == 13 || st == 15 || st == 16 || st == 17));
}

}  // namespace

extern "C" {

int am_engine_sap_init(void) { return sapscan_scan_init(); }
void am_engine_sap_fini(void) { sapscan_scan_fini(); }

// A type that cannot be found is no error: the pair stays at -2, which leads to the general scan.
// The return is 0 unless flag 0x80 is set, when sapscan_check_dtype decides it.
int am_engine_check_mime_type(void *engine, NQIOPlugIn *io, zorq_scan_result *r) {
  r->true_type = -2;
  r->sub_true_type = -2;
  if (sapscan_engine_calls.filetype_cache_enable) {
    // Filled as locals and copied only on success, so a failed query leaves the -2 pair as it was.
    int t = -2, st = -2;
    if (sapscan_engine_calls.metainv_filetype_query &&
        sapscan_engine_calls.metainv_filetype_query(engine, io, r, r->path, 1, &t, &st) == 0) {
      r->true_type = t;
      r->sub_true_type = st;
    }
  } else {
    int16_t pair[2] = {-2, -2};
    int rc = sapscan_engine_calls.resource_data_type ? sapscan_engine_calls.resource_data_type(engine, io, 144, 0, 0, pair)
                                                     : -1;
    if (rc < 0) {
      SAP_LOG(5, "NQResourceDataType() failed: %d\n", rc);
    } else {
      r->true_type = pair[0];
      r->sub_true_type = pair[1];
    }
  }
  SAP_LOG(5, "am_engine_check_dtype() doing: dt_type(%d,%d) path[%s]\n", r->true_type, r->sub_true_type,
          r->path ? r->path : "");
  if (r->scan_flags & 0x80) {
    const char *ext = sapscan_engine_calls.extension ? sapscan_engine_calls.extension(r) : nullptr;
    return sapscan_check_dtype(io, ext, &r->true_type, &r->sub_true_type);
  }
  return 0;
}

// Returns 0 whatever it finds; a hit shows only in the result, with at most one record per call.
int am_engine_scan_active_content(NQIOPlugIn *io, zorq_scan_result *r) {
  const int t = r->true_type, st = r->sub_true_type;
  const char *name = r->path;
  if (is_text_type(t, st)) {
    int use = 0;
    // Two encodings come back. The second is tried only when the first finds nothing and the two
    // differ, so no scan is repeated unchanged.
    int declared = sapscan_get_encoding(io, &use);
    long found = sapscan_scan_text(io, name, 0, static_cast<unsigned>(declared));
    if (found <= 0 && use != declared) found = sapscan_scan_text(io, name, 0, static_cast<unsigned>(use));
    if (found > 0) {
      SAP_LOG(5, "am_engine_scanfile_local(): found active content in HTML = %d\n", static_cast<int>(found));
      // Only 11 has a name of its own; another positive result, such as 3, is recorded as script
      // in HTML.
      record(r, found == 11 ? "KV_ACTIVE_CONTENT_EXTERNAL_XSL" : "KV_ACTIVE_CONTENT_JAVASCRIPT_HTML");
    } else {
      SAP_LOG(5, "am_engine_scanfile_local(): no active content in HTML\n");
    }
  } else if (t == -1 && st == 1) {
    SAP_LOG(5, "am_engine_scanfile_local(): found javascript(.js))\n");
    // The type alone is the finding here; no content is read.
    record(r, "KV_ACTIVE_CONTENT_JAVASCRIPT_FILE");
  } else if (t == 4002) {
    long found = sapscan_scan_bin(io, name, 0, 0);
    if (found > 0) {
      SAP_LOG(5, "am_engine_scanfile_local(): found active content in JPEG = %d\n", static_cast<int>(found));
      record(r, "KV_ACTIVE_CONTENT_SCRIPT_JPEG");
    }
  } else if (t == 4049) {
    // The gifar check goes first and its name wins; the plain scan runs only if it finds nothing.
    long found = sapscan_scan_gifar_jar(io, name, 0);
    if (found > 0) {
      SAP_LOG(5, "am_engine_scanfile_local(): found active content gifar in JAR = %d\n", static_cast<int>(found));
      record(r, "KV_ACTIVE_CONTENT_GIFAR");
    } else if ((found = sapscan_scan_bin(io, name, 0, 0)) > 0) {
      SAP_LOG(5, "am_engine_scanfile_local(): found active content in JAR = %d\n", static_cast<int>(found));
      record(r, "KV_ACTIVE_CONTENT_SCRIPT_GIF");
    }
  } else if (t == 6005) {
    long found = sapscan_scan_gifar(io, name, 0, 0);
    if (found > 0) {
      SAP_LOG(5, "am_engine_scanfile_local(): found active content gifar in GIF = %d\n", static_cast<int>(found));
      record(r, "KV_ACTIVE_CONTENT_GIFAR");
    } else if ((found = sapscan_scan_bin(io, name, 0, 0)) > 0) {
      SAP_LOG(5, "am_engine_scanfile_local(): found active content in GIF = %d\n", static_cast<int>(found));
      record(r, "KV_ACTIVE_CONTENT_SCRIPT_GIF");
    }
  } else if (t == 6015) {
    if (sapscan_scan_pdf(io, name, 0, 0) > 0) {
      SAP_LOG(5, "am_engine_scanfile_local(): found active content in PDF\n");
      record(r, "KV_ACTIVE_CONTENT_SCRIPT_PDF");
    }
  } else {
    // Types not handled above end here, the unknown -2 included. This call passes 1024 where the
    // other branches pass 0.
    long found = sapscan_scan_bin(io, name, 1024, 0);
    if (found > 0) {
      SAP_LOG(5, "am_engine_scan_active_content(): found active content = %d\n", static_cast<int>(found));
      record(r, "KV_ACTIVE_CONTENT_SCRIPT");
    }
  }
  return 0;
}
}
