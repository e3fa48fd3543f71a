// Commands of the other features' modules (application control, integrity
// monitoring, sensor, SAP, kernel hook): each passes the request on as one
// synchronous event and brings the module's answer back. The formats are
// the modules' own; these rows only say how bytes are copied, lent and
// returned.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <cjson/cJSON.h>
#include <wx/string.h>

#include "zorq_cmd_handler.h"
#include "zorq_event.h"
#include "zorq_log.h"

namespace {

const uint32_t kSelf = ZORQ_MODULE_ID_CMD_HANDLER;

enum Payload {
  PAY_NONE,      // the body is ignored
  PAY_COPY,      // a new buffer of data_len bytes, owned by the event
  PAY_COPY_REQ,  // a copy; no body is -1 before any event
  PAY_INVENTORY, // exactly the 1540-byte inventory request
  PAY_LENT,      // the body itself, taken back after the send
  PAY_LENT_TEXT, // a NUL-terminated copy, lent; no body is -1
  PAY_FLAG,      // the 4-byte enable flag
};

enum Answer {
  ANS_SEND,      // the send's result; the module's answer is not read
  ANS_INT,       // the first signed 32-bit word; none is -1
  ANS_TEXT_BIN,  // NUL-terminated text as a binary reply with its NUL
  ANS_RECORD,    // a record that carries its own length at `len_off`
  ANS_BYTES,     // the answer's bytes, as many as it holds
  ANS_TEXT,      // UTF-8 text of the result's size, to the text reply
  ANS_SENT,      // 0 when the send succeeded
  ANS_SAP_JSON,  // the six SAP counters as JSON
};

struct OtherRow {
  int code;
  const char *name;
  uint32_t event;
  uint32_t dest;
  Payload payload;
  Answer answer;
  int len_off;  // ANS_RECORD: where the record's u32 length lies
  bool host_uuid;
};

const size_t kInventoryRequest = 1540;
const size_t kSapCounters = 6 * sizeof(uint64_t);
const int kNoCopy = -2;  // send_row: the payload could not be allocated

const OtherRow kRows[] = {
    {20, "am_set_sapscan_ability", 0x564002, 0x564000, PAY_FLAG, ANS_SEND, 0, false},
    {24, "ac_build_inventory", 0x525801, 0x525800, PAY_INVENTORY, ANS_INT, 0, true},
    {25, "ac_get_inventory", 0x525805, 0x525800, PAY_COPY, ANS_TEXT_BIN, 0, true},
    {26, "ac_set_rulesets", 0x525802, 0x525800, PAY_COPY, ANS_INT, 0, false},
    {27, "ac_set_config", 0x525803, 0x525800, PAY_COPY, ANS_INT, 0, false},
    {28, "ac_get_status", 0x525804, 0x525800, PAY_LENT, ANS_RECORD, 56, false},
    {29, "ac_get_metrics", 0x525806, 0x525800, PAY_NONE, ANS_BYTES, 0, true},
    {30, "ac_check_running_process_status", 0x525807, 0x525800, PAY_LENT, ANS_RECORD, 8, false},
    {31, "am_get_sensor_indicator", 0x57D001, 0x57D000, PAY_COPY, ANS_TEXT, 0, false},
    {32, "am_get_sensor_activity", 0x57D002, 0x57D000, PAY_COPY, ANS_TEXT, 0, false},
    {34, "rtim_set_config", 0x596001, 0x596000, PAY_COPY_REQ, ANS_INT, 0, false},
    {35, "sensor_set_xdr_config", 0x57D004, 0x57D000, PAY_COPY, ANS_SENT, 0, false},
    {40, "sensor_handle_command", 0x57D005, 0x57D000, PAY_LENT_TEXT, ANS_TEXT, 0, false},
    {41, "am_set_self_protection", 0x33200F, 0x332000, PAY_FLAG, ANS_SEND, 0, false},
    {42, "im_build_baseline", 0x596002, 0x596000, PAY_NONE, ANS_INT, 0, false},
    {43, "im_scan_for_changes", 0x596003, 0x596000, PAY_NONE, ANS_INT, 0, false},
    {44, "im_set_ruleset", 0x596004, 0x596000, PAY_COPY, ANS_INT, 0, false},
    {45, "im_get_status", 0x596005, 0x596000, PAY_LENT, ANS_RECORD, 52, false},
    {46, "im_migrate_baseline", 0x596006, 0x596000, PAY_COPY, ANS_INT, 0, false},
    {47, "im_get_baseline", 0x596007, 0x596000, PAY_LENT, ANS_TEXT_BIN, 0, false},
    {48, "sap_get_status", 0x564004, 0x564000, PAY_NONE, ANS_SAP_JSON, 0, false},
};

const OtherRow *find_row(int code) {
  for (const OtherRow &r : kRows)
    if (r.code == code) return &r;
  return nullptr;
}

void drop(zorq_event_result &r) {
  if (r.data) r.free(r.data);
  r = zorq_event_result{nullptr, 0, nullptr};
}

// A malloc'd copy of `n` answer bytes (none for 0 bytes).
void *copy_bytes(const void *p, size_t n) {
  if (!p || n == 0) return nullptr;
  void *c = malloc(n);
  if (c) memcpy(c, p, n);
  return c;
}

bool utf8_text(const zorq_event_result &r, std::string *out) {
  out->clear();
  if (!r.data || r.size == 0) return false;
  const char *p = static_cast<const char *>(r.data);
  std::string t = r.size == static_cast<size_t>(-1) ? std::string(p) : std::string(p, r.size);
  if (!t.empty() && wxString::FromUTF8(t.data(), t.size()).empty()) return true;  // not UTF-8: the empty text
  *out = t;
  return true;
}

int send_row(const OtherRow &row, char *body, unsigned long len, zorq_event_result *res) {
  switch (row.payload) {
    case PAY_NONE: return zorq_send_no_payload(row.dest, kSelf, row.event, 0, true, res);
    case PAY_LENT: return zorq_send_lent_payload(row.dest, kSelf, row.event, 0, body, body ? len : 0, res);
    case PAY_LENT_TEXT: {
      // The module reads the body as text: it gets a NUL after the bytes.
      char *copy = static_cast<char *>(malloc(len + 1));
      if (!copy) return kNoCopy;
      memcpy(copy, body, len);
      copy[len] = 0;
      int rc = zorq_send_lent_payload(row.dest, kSelf, row.event, 0, copy, len, res);
      free(copy);
      return rc;
    }
    case PAY_INVENTORY:
    case PAY_COPY:
    case PAY_COPY_REQ: {
      size_t n = row.payload == PAY_INVENTORY ? kInventoryRequest : (body ? len : 0);
      void *copy = copy_bytes(body, n);
      if (n && !copy) return kNoCopy;
      return zorq_send_owned_payload(row.dest, kSelf, row.event, 0, copy, n, free, true, res);
    }
    case PAY_FLAG: break;
  }
  return -1;
}

int run_switch(const OtherRow &row, int enable) {
  if (row.code == 20)
    ZORQ_LOG(ZORQ_LOG_INFO, "cmd_handler - %s() sending enableSapscan (%d) to module", row.name, enable);
  else
    ZORQ_LOG(ZORQ_LOG_INFO, "cmd_handler - %s() sending enableSelfprotection (%d) to module", row.name, enable);
  auto *flag = static_cast<int32_t *>(malloc(sizeof(int32_t)));
  if (!flag) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "cmd_handler - %s() send data failed: %d", row.name, -14);
    return -14;
  }
  *flag = enable;
  int rc = zorq_send_owned_payload(row.dest, kSelf, row.event, 0, flag, sizeof(*flag), free, true);
  if (rc != 0) ZORQ_LOG(ZORQ_LOG_CRIT, "cmd_handler - %s() send event sync failed: %d", row.name, rc);
  return rc;
}

std::string sap_json(const void *p) {
  uint64_t v[6];
  memcpy(v, p, sizeof(v));
  static const char *const kNames[6] = {"session",         "sessionRejected", "sessionTotal",
                                        "sessionLastTime", "scanTotal",       "scanLastTime"};
  cJSON *root = cJSON_CreateObject();
  if (!root) return "";
  for (int i = 0; i < 6; ++i) cJSON_AddNumberToObject(root, kNames[i], static_cast<double>(v[i]));
  char *text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  std::string out = text ? text : "";
  free(text);
  return out;
}

}  // namespace

int cmd_other(int code, ZdAm_VmId &vm, char *body, unsigned long len, cmd_other_reply &reply) {
  (void)vm;  // passed on by the agent, used by none of these modules
  reply = cmd_other_reply{};
  const OtherRow *row = find_row(code);
  if (!row) return -1;
  if (body == nullptr) len = 0;
  if (!should_execute_ipc_command(row->name)) return -1;
  if (row->host_uuid) zorq_log_set_uuid("0000-0000-0000");

  if (row->payload == PAY_FLAG) {
    // do_rq has refused a body without its 4 bytes.
    int32_t enable = 0;
    if (body && len >= sizeof(enable)) memcpy(&enable, body, sizeof(enable));
    return run_switch(*row, enable);
  }
  if (row->code == 31 || row->code == 32) ZORQ_LOG(ZORQ_LOG_INFO, "%s", row->name);
  if (row->code == 34) ZORQ_LOG(ZORQ_LOG_INFO, "rtim_set_config len = %d\n", static_cast<int>(len));
  if (row->code == 40) ZORQ_LOG(ZORQ_LOG_INFO, "sensor_handle_command");
  if (row->payload == PAY_COPY_REQ && len == 0) return -1;
  if (row->payload == PAY_LENT_TEXT && len == 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Empty request");
    return -1;
  }
  if (row->payload == PAY_INVENTORY && len < kInventoryRequest) {
    ZORQ_LOG(ZORQ_LOG_ERR, "cmd_handler - %s() request of %lu bytes refused: %d expected", row->name, len,
             static_cast<int>(kInventoryRequest));
    return -1;
  }

  zorq_event_result res = {nullptr, 0, nullptr};
  int sent = send_row(*row, body, len, &res);
  if (sent != 0) {
    drop(res);
    if (sent == kNoCopy) {
      if (row->code == 31 || row->code == 32) ZORQ_LOG(ZORQ_LOG_ERR, "Allocate req_data failed");
      return row->payload == PAY_COPY_REQ ? -12 : -1;
    }
    if (row->answer == ANS_TEXT) ZORQ_LOG(ZORQ_LOG_ERR, "Allocate event failed");
    if (row->code == 30) ZORQ_LOG(ZORQ_LOG_ERR, "zorq_event_alloc failed\n");
    return -1;
  }

  int rc = 0;
  switch (row->answer) {
    case ANS_SEND:
    case ANS_SENT: break;
    case ANS_INT:
      if (res.data && res.size >= sizeof(int32_t)) {
        int32_t v;
        memcpy(&v, res.data, sizeof(v));
        rc = v;
      } else {
        rc = -1;  // no answer
      }
      break;
    case ANS_TEXT_BIN:
      if (res.data && res.size) {
        // Bounded by what came: an answer without its NUL still gets one.
        const char *p = static_cast<const char *>(res.data);
        size_t n = strnlen(p, res.size);
        char *copy = n < 0x7fffffff ? static_cast<char *>(malloc(n + 1)) : nullptr;
        if (copy) {
          memcpy(copy, p, n);
          copy[n] = 0;
          reply.bin = copy;
          reply.bin_len = static_cast<int>(n + 1);
        }
      }
      if (row->code == 47) ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s done", row->name);
      break;
    case ANS_RECORD:
      // The record's own length is trusted only as far as the answer goes.
      if (res.data && res.size >= static_cast<size_t>(row->len_off) + sizeof(uint32_t)) {
        uint32_t n;
        memcpy(&n, static_cast<const char *>(res.data) + row->len_off, sizeof(n));
        size_t take = n < res.size ? n : res.size;
        if (take > 0x7fffffff) take = 0;  // no reply length can say it
        reply.bin = copy_bytes(res.data, take);
        reply.bin_len = reply.bin ? static_cast<int>(take) : 0;
      }
      break;
    case ANS_BYTES:
      if (res.data && res.size && res.size <= 0x7fffffff) {
        reply.bin = copy_bytes(res.data, res.size);
        reply.bin_len = reply.bin ? static_cast<int>(res.size) : 0;
      }
      break;
    case ANS_TEXT: utf8_text(res, &reply.text); break;
    case ANS_SAP_JSON:
      if (res.data && res.size >= kSapCounters) reply.text = sap_json(res.data);
      rc = reply.text.empty() ? -1 : 0;
      break;
  }
  drop(res);
  return rc;
}
