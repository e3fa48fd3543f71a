// The engine's callbacks: the digests of a file and of its path, and the
// scan engine's data type of a file. Both run in the query's thread.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <string.h>

#include "metainv_helpers.h"
#include "orlx_api.h"
#include "zorq_event.h"
#include "zorq_ioplugin.h"
#include "zorq_log.h"
#include "zorq_scanctrl_records.h"

namespace {

// Fills in the parts of an inventory record that a query asks for and that are not yet flagged as
// present. HashHelper reads the file once through an I/O plug-in, feeds each block to the digests
// side by side and then hashes the path text. FileTypeHelper asks the scan engine, through the
// caller's handle or a clone from scan control. Both use the plug-in in the user data or open one,
// and free only what they opened. A flag is set once its fields are filled, so readers must go by
// the flags, not by the fields.
constexpr uint32_t kHashBits = METAINV_FLAG_SHA1 | METAINV_FLAG_SHA256 | METAINV_FLAG_MD5 | METAINV_FLAG_PATH_SHA1;
constexpr uint32_t kBlock = 4096;

// Writes two digits per byte, high half first, and a closing zero, so out needs 2 * n + 1 bytes:
// 65 for a SHA-256 of 32. The byte 0xA5 becomes "A5".
void hex(const uint8_t *d, size_t n, char *out) {
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  out[2 * n] = 0;
}

// Peeks, so the error stays in the OpenSSL queue. The fallback keeps a null pointer out of the
// log's %s.
const char *ossl_reason() {
  const char *r = ERR_reason_error_string(ERR_peek_last_error());
  return r ? r : "unknown";
}

// The scan engine clone for the query's VM from scan control, or 0. The VM
// id text is lent to scan control and the handle cell is lent as the event's
// result; both are taken off before the release. The send helpers lend no
// result cell, so this one event is built by hand.
NQHANDLE clone_engine(const metadata_input_s *in, bool *no_event) {
  NQHANDLE cell = 0;
  const char *vm_id = reinterpret_cast<const char *>(in->context);
  if (!vm_id) return 0;  // no context: nobody to clone for
  _zorq_event *ev = zorq_event_alloc(0);
  if (!ev) {
    *no_event = true;
    ZORQ_LOG(ZORQ_LOG_ERR, "[BMEvtHandler::recvEvent] fail to alloc memory");
    return 0;
  }
  ev->dest_id = ZORQ_MODULE_ID_SCANCTRL;
  ev->src_id = ZORQ_MODULE_ID_METAINV;
  ev->event_id = ZORQ_EVENT_SCANENGINE_CLONE_NQC;
  ev->data = const_cast<char *>(vm_id);
  // Looks at no more than 48 bytes, so a longer text is cut there.
  ev->data_size = strnlen(vm_id, 48);
  ev->result = &cell;
  ev->result_size = sizeof(cell);
  // The send has to be synchronous: the result cell is a local of this call.
  send_zorq_event_sync(ev);
  ev->data = nullptr;
  ev->data_size = 0;
  ev->result = nullptr;
  ev->result_size = 0;
  zorq_event_release(ev);
  return cell;
}

}  // namespace

// Returns 0 when nothing was missing or the digests were made, 1 when a seek or read fails or the
// size differs, and 3 without user data or a plug-in. A digest step that fails also returns 0 and
// shows in the result flags, which go back to their values on entry.
extern "C" int HashHelper(metadata_input_s *in, metadata_output_s *out, void *user_data) {
  // With SHA1 and MD5 asked for and SHA1 present, only MD5 is needed. Once anything is missing,
  // though, all content digests are made in the one read, except MD5 in FIPS mode.
  uint32_t needed = in->queryFlags & ~out->resultFlags;
  if (!(needed & kHashBits)) return 0;
  if (!user_data) return 3;
  auto *ud = static_cast<MetaUtilUserData_t *>(user_data);
  NQIOPlugIn *io = ud->io;
  NQIOPlugIn *opened = nullptr;
  // With zorq_running_on_zdva set none is opened here, so the caller must supply the plug-in.
  if (!io && !zorq_running_on_zdva) io = opened = CreateMetaInvIOPlugin(in->path);
  if (!io) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid IOPlugin for Hash calculation");
    return 3;
  }
  const char *path = in->path ? in->path : "";
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[HASH] metaIn->queryFlags=0x%08x, metaOut->resultFlags=0x%08x, neededFlags=0x%08x\n",
           in->queryFlags, out->resultFlags, needed);

  // Kept so that a failure halfway, say SHA1 failing after MD5 was flagged, takes back this call's
  // flags but not earlier ones.
  const uint32_t entry_flags = out->resultFlags;
  const bool with_md5 = !zorq_fips_mode_on;
  const char *names[3] = {"md5", "sha1", "sha256"};
  const EVP_MD *mds[3] = {EVP_md5(), EVP_sha1(), EVP_sha256()};
  uint8_t *fields[3] = {out->md5, out->sha1, out->sha256};
  const uint32_t bits[3] = {METAINV_FLAG_MD5, METAINV_FLAG_SHA1, METAINV_FLAG_SHA256};
  EVP_MD_CTX *ctx[3] = {nullptr, nullptr, nullptr};
  int result = 0;
  bool failed = false;
  uint32_t pos = 0;
  static thread_local uint8_t buf[kBlock];

  // In FIPS mode the loop starts at 1 and ctx[0] stays null; the later loops skip null contexts.
  for (int i = with_md5 ? 0 : 1; i < 3; ++i) {
    ctx[i] = EVP_MD_CTX_new();
    if (!ctx[i]) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[HashValues] EVP_MD_CTX_new(%s) failed: unable to allocate memory", names[i]);
      failed = true;
      goto done;
    }
    if (EVP_DigestInit_ex(ctx[i], mds[i], nullptr) != 1) {
      failed = true;
      goto done;
    }
  }
  // A plug-in from the caller may stand at any position, so it is rewound before reading, and
  // again afterwards for its next user.
  if (int rc = io->seek(io->handle, 0, &pos, 0); rc < 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HASH] File seek failed: rc=%d, file=%s", rc, path);
    result = 1;
    failed = true;
    goto done;
  }
  // At most the size the query was admitted with: a file that grows
  // meanwhile (a sparse one can be terabytes at once) never keeps the
  // query's thread, and one of another size than admitted is not the file
  // that was asked about. One byte past the size is asked for to tell.
  for (uint64_t left = in->file_size;;) {
    // For a size of 5000 and full reads the asks are 4096, 904 and then 1, and the last must bring
    // nothing.
    const uint32_t ask = left == 0 ? 1 : left < kBlock ? static_cast<uint32_t>(left) : kBlock;
    uint32_t got = 0;
    int rc = io->read(io->handle, buf, ask, &got);
    if (rc < 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[HashValues] Read file content failed: rc=%d, file=%s", rc, path);
      result = 1;
      failed = true;
      goto done;
    }
    // Data and expected size must run out together. Data with nothing left means the file is
    // longer, no data with some left means it is shorter; a short read in between is fine.
    if ((got == 0) != (left == 0)) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[HashValues] File changed since its query was admitted (size %llu), not hashed, file=%s",
               static_cast<unsigned long long>(in->file_size), path);
      result = 1;
      failed = true;
      goto done;
    }
    if (got == 0) break;
    // Without this cap left, being unsigned, could wrap, and the digests could read past buf.
    if (got > ask) got = ask;  // a plug-in never reports more than it was asked for
    left -= got;
    for (int i = 0; i < 3; ++i) {
      if (!ctx[i]) continue;
      int u = EVP_DigestUpdate(ctx[i], buf, got);
      if (u != 1) {
        ZORQ_LOG(ZORQ_LOG_ERR, "[HashValues] EVP_DigestUpdate(%s) failed - rc=%d(%s), file=%s", names[i], u,
                 ossl_reason(), path);
        failed = true;
        goto done;
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!ctx[i]) continue;
    int f = EVP_DigestFinal_ex(ctx[i], fields[i], nullptr);
    if (f != 1) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[HashValues] EVP_DigestFinal_ex(%s) failed - rc=%d(%s), file=%s", names[i], f,
               ossl_reason(), path);
      failed = true;
      goto done;
    }
    out->resultFlags |= bits[i];
  }
  // Made only on request, from the path text without its closing zero. A failure here leaves just
  // this flag unset and keeps the content digests.
  if (needed & METAINV_FLAG_PATH_SHA1) {
    if (EVP_MD_CTX *p = EVP_MD_CTX_new()) {
      size_t len = strlen(path);
      if (EVP_DigestInit_ex(p, EVP_sha1(), nullptr) == 1 && EVP_DigestUpdate(p, path, len) == 1 &&
          EVP_DigestFinal_ex(p, out->path_sha1, nullptr) == 1) {
        out->resultFlags |= METAINV_FLAG_PATH_SHA1;
        ZORQ_LOG(ZORQ_LOG_NOTICE, "[HASH] Calculate file path SHA1: %s (%lu)", path, (unsigned long)len);
      }
      EVP_MD_CTX_free(p);
    }
  }
  if (int rc = io->seek(io->handle, 0, &pos, 0); rc < 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HASH] File seek failed: rc=%d, file=%s", rc, path);
    result = 1;
    failed = true;
    goto done;
  }
  if (zorq_log_enabled(ZORQ_LOG_DEBUG)) {
    char text[65];
    if (out->resultFlags & METAINV_FLAG_MD5) {
      hex(out->md5, 16, text);
      ZORQ_LOG(ZORQ_LOG_DEBUG, "MD5: %s, target=%s", text, path);
    }
    if (out->resultFlags & METAINV_FLAG_SHA1) {
      hex(out->sha1, 20, text);
      ZORQ_LOG(ZORQ_LOG_DEBUG, "SHA1: %s, target=%s", text, path);
    }
    if (out->resultFlags & METAINV_FLAG_SHA256) {
      hex(out->sha256, 32, text);
      ZORQ_LOG(ZORQ_LOG_DEBUG, "SHA256: %s, target=%s", text, path);
    }
    if (out->resultFlags & METAINV_FLAG_PATH_SHA1) {
      hex(out->path_sha1, 20, text);
      ZORQ_LOG(ZORQ_LOG_DEBUG, "SHA1 PATH: %s, target=%s", text, path);
    }
  }

done:
  if (failed) {
    // Digest bytes already written may remain in the record; without their flags they do not
    // count.
    out->resultFlags = entry_flags;
    if (io->seek(io->handle, 0, &pos, 0) < 0)
      ZORQ_LOG(ZORQ_LOG_ERR, "[HashValues] File seek failed: rc=%d, file=%s", -1, path);
  }
  if (opened) FreeMetaInvIOPlugin(opened);
  for (EVP_MD_CTX *c : ctx)
    if (c) EVP_MD_CTX_free(c);
  return result;
}

// Returns 0 when the type is known or not asked for, 1 when the engine cannot tell it, 2 without
// an event or an engine handle, and 3 without user data or a plug-in.
extern "C" int FileTypeHelper(metadata_input_s *in, metadata_output_s *out, void *user_data) {
  if (!(in->queryFlags & METAINV_FLAG_FILE_TYPE) || (out->resultFlags & METAINV_FLAG_FILE_TYPE)) return 0;
  if (!user_data) return 3;
  auto *ud = static_cast<MetaUtilUserData_t *>(user_data);
  NQHANDLE handle = 0;
  NQHANDLE clone = 0;
  // A handle from the user data is borrowed, while a clone belongs to this call and must reach
  // NQQuit. The returns before that point are taken with no clone in hand.
  if (ud->engine_handle) {
    handle = *ud->engine_handle;
  } else {
    bool no_event = false;
    handle = clone = clone_engine(in, &no_event);
    if (no_event) return 2;
  }
  const char *path = in->path ? in->path : "";
  if (!handle) {
    ZORQ_LOG(ZORQ_LOG_ERR, "No engine handle for file type calculation, file=%s", path);
    return 2;
  }
  NQIOPlugIn *io = ud->io;
  NQIOPlugIn *opened = nullptr;
  if (!io && !zorq_running_on_zdva) io = opened = CreateMetaInvIOPlugin(in->path);
  int result;
  if (!io) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid IOPlugin for file type calculation");
    result = 3;
  } else {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "Query file type for file=%s", path);
    int16_t dt[2] = {0, 0};
    int rc = NQResourceDataType(handle, io, NQ_RESOURCE_SIZE, 0, 0, dt);
    if (rc >= 0) {
      ZORQ_LOG(ZORQ_LOG_INFO, "File type dt_type(%d/%d) for file=%s", dt[0], dt[1], path);
      out->file_type = dt[0];  // widened with the sign
      out->file_subtype = dt[1];
      out->resultFlags |= METAINV_FLAG_FILE_TYPE;
      result = 0;
    } else {
      ZORQ_LOG(ZORQ_LOG_NOTICE, "NQResourceDataType() failed: %d", rc);
      // The flag stays unset, so another call with the same record tries again.
      out->file_type = -2;
      out->file_subtype = -2;
      result = 1;
    }
  }
  if (opened) FreeMetaInvIOPlugin(opened);
  if (clone) NQQuit(clone);
  return result;
}
