// The on-demand sync scan (code 5) through do_rq, with a fake real-time
// scan module answering 0x500401 in-process.
#include <stdio.h>

#include <wx/mstream.h>

#include "cmd_fixture.h"
#include "zorq_scan.h"

namespace {

// Sends a JSON request as code 5 and checks the JSON report that comes back. The fake module
// receives the parsed request as the event's data and may attach a result record with its own free
// function; Scan collects the report and a Python script prints its members in order. In these
// tests a failure shows as errorCode inside the report while do_rq still returns 0, so both are
// checked. The request names three files, which is where the scanned count of 3 comes from.
const char kRequest[] = "{\"batchID\":\"b-1\",\"traceID\":\"t-1\",\"action\":3,\"fileLists\":[\"/d/a\",\"/d/b\",\"/d/c\"]}";

struct Reply {
  int rc;
  std::string text;
};

// Returns the code and the report of one request. do_rq takes a writable buffer, so the body is
// copied first, and an empty body is passed as a null pointer with length 0.
Reply Scan(const std::string &body) {
  ZdAmRqHdr h = {};
  h.code = 5;
  snprintf(h.vm_id, sizeof(h.vm_id), "%s", "vm-5");
  h.data_len = static_cast<uint32_t>(body.size());
  std::string copy = body;
  wxMemoryOutputStream out;
  Reply r;
  r.rc = do_rq(&h, copy.empty() ? nullptr : &copy[0], copy.size(), &out, nullptr, nullptr);
  r.text.resize(out.GetLength());
  if (!r.text.empty()) out.CopyTo(&r.text[0], r.text.size());
  return r;
}

// Writes the script and the JSON into a temporary directory and returns what the script prints.
// The exit status is not looked at: a script that stops on bad JSON or a missing member prints
// less than expected, and the caller's comparison fails. An empty string also stands for a failed
// popen.
std::string Python(const std::string &script, const std::string &json) {
  TempDir dir;
  WriteFile(dir / "in.json", json);
  WriteFile(dir / "check.py", script);
  std::string cmd = "python3 '" + (dir / "check.py") + "' '" + (dir / "in.json") + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The member names of the report and of each entry, in document order.
const char kOrder[] = R"(import json, sys
doc = json.load(open(sys.argv[1]), object_pairs_hook=lambda kv: kv)
def keys(kv): return ",".join(k for k, _ in kv)
d = dict(doc)
print(keys(doc), d["errorCode"], d.get("batchID"), d.get("traceID"), d["numOfFileScanned"], d["numOfFileInfected"])
for item in d["infectedFiles"]:
    i = dict(item)
    e = dict(i["event"])
    print(keys(item), keys(i["event"]), i["eventType"], e["path"], e["virusName"], e["virusMajorType"], e["action"],
          e["quarantineID"], e["errorCode"])
)";

// Builds one node of the infected-file list. The strings are heap copies, so the record does not
// point into literals when it is freed. The next node is an argument, so a list is written inside
// out, with its tail built first. A null qid stays null, to cover a file without a quarantine id.
zorq_ods_sync_infected_file *Infected(const char *path, const char *virus, int action, const char *qid,
                                      zorq_ods_sync_infected_file *next) {
  zorq_ods_sync_infected_file *f = zorq_event_new_ods_sync_infected_file();
  f->path = strdup(path);
  f->virus_name = strdup(virus);
  f->major_type = 1;
  f->action = action;
  f->quarantine_id = qid ? strdup(qid) : nullptr;
  f->event_code = 2;
  f->next = next;
  return f;
}

// Gives the typed free function the void pointer signature that result_free takes.
void FreeAnswer(void *p) { zorq_event_free_convert_ods_sync_result(static_cast<zorq_convert_ods_sync_result *>(p)); }

// with_rtscan_ decides whether the real-time scan module is registered before the base class sets
// up. It is read in SetUp, so it must have its final value by then.
class CmdSyncScan : public CmdHandler {
 protected:
  void SetUp() override {
    if (with_rtscan_) {
      ASSERT_TRUE(rtscan_.Register());
    }
    CmdHandler::SetUp();
  }
  bool with_rtscan_ = true;
  FakeModule rtscan_{0x500400};
};

// The constructor runs after the base member has been set to true and before SetUp reads it, so
// clearing the flag here is early enough.
class CmdSyncScanNoModule : public CmdSyncScan {
 protected:
  CmdSyncScanNoModule() { with_rtscan_ = false; }
};

}  // namespace

TEST_F(CmdSyncScan, AnswerWithTwoInfectedFiles) {
  const zorq_ods_sync_request *seen = nullptr;
  // The answer names the payload as its request, as the module may: the
  // record must still be freed once (ASan).
  rtscan_.On(0x500401, [&seen](_zorq_event *ev, void **, size_t *) {
    auto *req = static_cast<zorq_ods_sync_request *>(ev->data);
    // Kept to compare addresses after the call, which shows that the module got the very record
    // the event carries. It must not be dereferenced later, since the record may be gone.
    seen = req;
    zorq_convert_ods_sync_result *a = zorq_event_new_convert_ods_sync_result();
    a->request = req;
    a->response = zorq_event_new_ods_sync_response();
    a->response->files_scanned = req->file_count;
    a->response->files_infected = 2;
    // The file between these two, /d/b, is left out as not infected, so 3 scanned and 2 infected
    // must both appear. The two nodes also differ in action and quarantine id: actions 2 and 4
    // become 3 and 2 in the report, "q1" becomes "q1.qtn", and the null id becomes an empty
    // string.
    a->response->infected = Infected("/d/a", "Eicar_test_file", 2, "q1", Infected("/d/c", "Other", 4, nullptr, nullptr));
    // Pointer, size and free function are set together, so that the event's owner can free the
    // record, its list included, the right way.
    ev->result = a;
    ev->result_size = sizeof(*a);
    ev->result_free = FreeAnswer;
    return 0;
  });
  Reply r = Scan(kRequest);
  EXPECT_EQ(r.rc, 0);
  auto ev = rtscan_.Events(0x500401);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].src, 0x132000u);
  // The report is built from the result, so the event must be handled before do_rq goes on.
  EXPECT_EQ(ev[0].is_sync, 1u);
  EXPECT_EQ(ev[0].data, seen);
  EXPECT_EQ(Python(kOrder, r.text),
            "errorCode,batchID,traceID,numOfFileScanned,numOfFileInfected,infectedFiles 0 b-1 t-1 3 2\n"
            "eventType,event path,virusName,virusMajorType,action,quarantineID,errorCode am /d/a Eicar_test_file 1 3 "
            "q1.qtn 0\n"
            "eventType,event path,virusName,virusMajorType,action,quarantineID,errorCode am /d/c Other 1 2  0\n");
}

TEST_F(CmdSyncScan, ErrorCodesAreReported) {
  // Nobody answers: 255, with the request that the event owned not repeated.
  Reply none = Scan(kRequest);
  EXPECT_EQ(none.rc, 0);
  // The two None values are batchID and traceID, which are absent from the report and not merely
  // empty.
  EXPECT_EQ(Python(kOrder, none.text), "errorCode,numOfFileScanned,numOfFileInfected,infectedFiles 255 None None 0 0\n");
  // Not UTF-8, and not a request: 254 and nothing sent.
  rtscan_.Clear();
  // The byte C3 opens a two-byte UTF-8 sequence and "(" cannot continue it. The second text is
  // valid JSON but an array, and the third reaches do_rq as a null pointer.
  for (const std::string &bad : {std::string("{\"batchID\":\"\xC3(\"}"), std::string("[1]"), std::string()}) {
    Reply r = Scan(bad);
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.text.find("\"errorCode\":254"), std::string::npos) << r.text;
  }
  // The earlier request was cleared from the record of events, so an empty list here means that
  // none of the three bad bodies reached the module.
  EXPECT_TRUE(rtscan_.Events().empty());
  // The module's own error code is the report's.
  rtscan_.On(0x500401, [](_zorq_event *ev, void **, size_t *) {
    // This answer has no response and no request attached. The code is placed with memcpy at the
    // start of reserved0, and the report must carry it with both counts at 0 and without a batch.
    zorq_convert_ods_sync_result *a = zorq_event_new_convert_ods_sync_result();
    int32_t code = 17;
    memcpy(a->reserved0, &code, sizeof(code));
    ev->result = a;
    ev->result_size = sizeof(*a);
    ev->result_free = FreeAnswer;
    return 0;
  });
  EXPECT_EQ(Python(kOrder, Scan(kRequest).text),
            "errorCode,numOfFileScanned,numOfFileInfected,infectedFiles 17 None None 0 0\n");
  // Shutting down: 247, still rc 0.
  cmd_handler_set_stop();
  Reply stopping = Scan(kRequest);
  // The stop flag is process-wide and would turn away later requests too, so it is cleared before
  // the expectations run.
  am_cmd_handler_stop = 0;
  EXPECT_EQ(stopping.rc, 0);
  // Position 0 means that the report opens with errorCode, with nothing written ahead of it.
  EXPECT_EQ(stopping.text.find("{\"errorCode\":247,"), 0u) << stopping.text;
}

// With no module registered the report gives 251, not the 255 of a module that is there but does
// not answer.
TEST_F(CmdSyncScanNoModule, RealTimeModuleNotStarted) {
  Reply r = Scan(kRequest);
  EXPECT_EQ(r.rc, 0);
  // The request it still owned names its batch.
  EXPECT_EQ(Python(kOrder, r.text),
            "errorCode,batchID,traceID,numOfFileScanned,numOfFileInfected,infectedFiles 251 b-1 t-1 0 0\n");
}
