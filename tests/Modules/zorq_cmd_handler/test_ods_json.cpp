// The on-demand scan request and report JSON.
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../../platform/zda_core/test_support.h"
#include "zorq_cmd_convert.h"

namespace {

// Checks how convert_ods_sync_request reads a scan request and how convert_ods_sync_report writes
// the result. Json assembles request text from raw fragments, the converter fills a request owned
// by a ReqPtr, and the tests read its fields back. The report test parses a request first, because
// the report takes its batch and trace ids from it, then adds a hand-built list of infected files.
// A python3 script judges that report, so member order is checked by an independent parser.
struct ReqFree {
  void operator()(zorq_ods_sync_request *r) const { zorq_event_free_ods_sync_request(r); }
};
using ReqPtr = std::unique_ptr<zorq_ods_sync_request, ReqFree>;

// Fragments go in unchanged, so a JSON string must bring its own quotes, and a row can pass a
// number or null where a string belongs. An empty fragment leaves the member out: Json("",
// "\"t\"", "3", "") gives {"traceID":"t","action":3}.
std::string Json(const std::string &batch, const std::string &trace, const std::string &action,
                 const std::string &files) {
  std::string s = "{";
  if (!batch.empty()) s += "\"batchID\":" + batch + ",";
  if (!trace.empty()) s += "\"traceID\":" + trace + ",";
  if (!action.empty()) s += "\"action\":" + action + ",";
  if (!files.empty()) s += "\"fileLists\":" + files + ",";
  // With no members s is still "{", so nothing is popped and the result is "{}".
  if (s.back() == ',') s.pop_back();
  return s + "}";
}

// Adds quotes but escapes nothing, so s must not hold quotes, backslashes or control characters.
std::string Quoted(const std::string &s) { return "\"" + s + "\""; }

}  // namespace

// A missing member, a wrong type or an overlong path refuses the request, but an action that is
// present and not understood does not: it is read as 255. Known values are translated, as 3 to 2,
// 1 to 25 and 5 to 0. The path limit is 1023 bytes: "/" plus 1022 letters passes, one letter more
// fails.
TEST(OdsJson, RequestsAreReadOrRefused) {
  const std::string ok_files = "[\"/a\",\"/b\"]";
  struct Row {
    const char *what;
    std::string text;
    int rc;
    int action;           // expected when rc is 0
    uint32_t file_count;  // expected when rc is 0
  } rows[] = {
      {"all four", Json("\"b1\"", "\"t1\"", "3", ok_files), 0, 2, 2},
      {"no batchID", Json("", "\"t\"", "3", ok_files), -1, 0, 0},
      {"no traceID", Json("\"b\"", "", "3", ok_files), -1, 0, 0},
      {"no action", Json("\"b\"", "\"t\"", "", ok_files), -1, 0, 0},
      {"no fileLists", Json("\"b\"", "\"t\"", "3", ""), -1, 0, 0},
      {"batchID a number", Json("1", "\"t\"", "3", ok_files), -1, 0, 0},
      {"traceID null", Json("\"b\"", "null", "3", ok_files), -1, 0, 0},
      {"fileLists an object", Json("\"b\"", "\"t\"", "3", "{\"a\":\"/x\"}"), -1, 0, 0},
      {"fileLists a string", Json("\"b\"", "\"t\"", "3", "\"/x\""), -1, 0, 0},
      {"a path that is a number", Json("\"b\"", "\"t\"", "3", "[\"/a\",7]"), -1, 0, 0},
      {"a path holding NUL", Json("\"b\"", "\"t\"", "3", "[\"/a\\u0000/etc/shadow\"]"), -1, 0, 0},
      {"action 6", Json("\"b\"", "\"t\"", "6", ok_files), 0, 255, 2},
      {"action -1", Json("\"b\"", "\"t\"", "-1", ok_files), 0, 255, 2},
      {"action 1e300", Json("\"b\"", "\"t\"", "1e300", ok_files), 0, 255, 2},
      {"action \"3\"", Json("\"b\"", "\"t\"", "\"3\"", ok_files), 0, 255, 2},
      {"action 5", Json("\"b\"", "\"t\"", "5", ok_files), 0, 0, 2},
      {"action 1", Json("\"b\"", "\"t\"", "1", ok_files), 0, 25, 2},
      {"empty list", Json("\"b\"", "\"t\"", "2", "[]"), 0, 4, 0},
      {"1023-byte path", Json("\"b\"", "\"t\"", "4", "[" + Quoted("/" + std::string(1022, 'p')) + "]"), 0, 3, 1},
      {"1024-byte path", Json("\"b\"", "\"t\"", "4", "[" + Quoted("/" + std::string(1023, 'p')) + "]"), -1, 0, 0},
      {"empty text", "", -1, 0, 0},
      {"truncated", "{\"batchID\":\"b\",\"traceID\":", -1, 0, 0},
      {"not an object", "[1,2]", -1, 0, 0},
      {"invalid UTF-8", "{\"batchID\":\"\xC3\x28\",\"traceID\":\"t\",\"action\":1,\"fileLists\":[]}", 0, 25, 0},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']'), -1, 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ReqPtr req(zorq_event_new_ods_sync_request());
    ASSERT_TRUE(req);
    EXPECT_EQ(convert_ods_sync_request(req.get(), r.text.c_str()), r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(req->action, r.action);
      EXPECT_EQ(req->file_count, r.file_count);
    }
  }
  ReqPtr req(zorq_event_new_ods_sync_request());
  EXPECT_EQ(convert_ods_sync_request(req.get(), nullptr), -1);
  EXPECT_EQ(convert_ods_sync_request(nullptr, "{}"), -1);
}

TEST(OdsJson, TraceIdsAreCutAt47AndPathsCopied) {
  // 47 is the longest id kept whole and 48 the first to lose a character; neither a cut nor a huge
  // id refuses the request.
  for (size_t n : {47u, 48u, 10000u}) {
    SCOPED_TRACE(n);
    ReqPtr req(zorq_event_new_ods_sync_request());
    std::string trace(n, 't');
    // The JSON text is a temporary that is gone after this statement, so the path checks below
    // hold only if the request has its own copies.
    ASSERT_EQ(convert_ods_sync_request(req.get(), Json("\"b\"", Quoted(trace), "1", "[\"/x\",\"/y\"]").c_str()), 0);
    EXPECT_EQ(std::string(req->trace_id), trace.substr(0, 47));
    EXPECT_STREQ(req->batch_id, "b");
    EXPECT_STREQ(req->files[0], "/x");
    EXPECT_STREQ(req->files[1], "/y");
  }
  // 100,000 paths.
  std::string files = "[";
  // The first path gets no leading comma, so the list starts "/f0","/f1".
  for (int i = 0; i < 100000; ++i) files += (i ? ",\"/f" : "\"/f") + std::to_string(i) + "\"";
  files += "]";
  ReqPtr req(zorq_event_new_ods_sync_request());
  ASSERT_EQ(convert_ods_sync_request(req.get(), Json("\"b\"", "\"t\"", "1", files).c_str()), 0);
  EXPECT_EQ(req->file_count, 100000u);
  EXPECT_STREQ(req->files[99999], "/f99999");
}

namespace {

// The strings are heap copies because the test releases the whole list only through
// zorq_event_free_ods_sync_response. A null argument stays null, to see how the report writes it.
zorq_ods_sync_infected_file *Infected(const char *path, const char *name, int type, int action, const char *qid,
                                      int code) {
  zorq_ods_sync_infected_file *f = zorq_event_new_ods_sync_infected_file();
  f->path = path ? strdup(path) : nullptr;
  f->virus_name = name ? strdup(name) : nullptr;
  f->major_type = type;
  f->action = action;
  f->quarantine_id = qid ? strdup(qid) : nullptr;
  f->event_code = code;
  return f;
}

}  // namespace

TEST(OdsJson, ReportsHaveTheirMembersInOrderAndTranslatedActions) {
  ReqPtr req(zorq_event_new_ods_sync_request());
  ASSERT_EQ(convert_ods_sync_request(req.get(), Json("\"batch\"", "\"trace\"", "1", "[]").c_str()), 0);
  zorq_ods_sync_response *resp = zorq_event_new_ods_sync_response();
  resp->files_scanned = 9;
  // The list below has nine records, so an 8 in the report shows that the count is taken from this
  // field and not from the list's length.
  resp->files_infected = 8;
  // The script's expected actions follow these pairs in order, then a 3 for the last record, whose
  // action is 2.
  const struct { int scan, agent; } actions[] = {{0, 1}, {2, 3}, {3, 4}, {4, 2}, {5, 6}, {25, 1}, {1, 0}, {255, 0}};
  // tail points at the link to fill next, so the first record needs no special case.
  zorq_ods_sync_infected_file **tail = &resp->infected;
  // The path carries a byte that is not UTF-8, expected back as U+FFFD. Action 2 alone has a
  // quarantine id, reported as Q7.qtn. Action 4 has event code 2, reported as errorCode 0, while
  // the code 3 of action 3 stays 3.
  for (const auto &a : actions) {
    *tail = Infected("/p\xFF\"q", "EICAR", 3, a.scan, a.scan == 2 ? "Q7" : nullptr, a.scan == 4 ? 2 : a.scan);
    tail = &(*tail)->next;
  }
  *tail = Infected(nullptr, nullptr, 0, 2, "", 0);
  char *text = convert_ods_sync_report(5, req.get(), resp);
  ASSERT_NE(text, nullptr);
  TempDir dir;
  WriteFile(dir.Path("r.json"), text);
  // object_pairs_hook returns each object as its list of pairs, so the script sees the order of
  // members and would also see a repeated one, which a dict would merge.
  std::string py =
      "import json,sys\n"
      "from collections import OrderedDict as O\n"
      "r=json.loads(open(sys.argv[1]).read(), object_pairs_hook=lambda p: p)\n"
      "assert [k for k,_ in "
      "r]==['errorCode','batchID','traceID','numOfFileScanned','numOfFileInfected','infectedFiles'], r\n"
      "d=dict(r)\n"
      "assert d['errorCode']==5 and d['batchID']=='batch' and d['traceID']=='trace'\n"
      "assert d['numOfFileScanned']==9 and d['numOfFileInfected']==8\n"
      "ev=[dict(dict(i)['event']) for i in d['infectedFiles']]\n"
      "assert all([k for k,_ in i]==['eventType','event'] and dict(i)['eventType']=='am' for i in d['infectedFiles'])\n"
      "assert all([k for k,_ in "
      "dict(i)['event']]==['path','virusName','virusMajorType','action','quarantineID','errorCode'] for i in "
      "d['infectedFiles'])\n"
      "assert [e['action'] for e in ev]==[1,3,4,2,6,1,0,0,3], ev\n"
      "assert ev[1]['quarantineID']=='Q7.qtn' and ev[0]['quarantineID']=='' and ev[8]['quarantineID']==''\n"
      "assert ev[3]['errorCode']==0 and ev[2]['errorCode']==3\n"
      "assert ev[0]['path']=='/p\\ufffd\"q' and ev[8]['path']=='' and ev[8]['virusName']==''\n";
  WriteFile(dir.Path("c.py"), py);
  // A failed assert makes python3 exit with a nonzero status; the report is then printed with the
  // failure.
  EXPECT_EQ(zdtest::Run("python3 '" + dir.Path("c.py") + "' '" + dir.Path("r.json") + "'"), 0) << text;
  EXPECT_EQ(strchr(text, '\n'), nullptr);
  free(text);
  zorq_event_free_ods_sync_response(resp);

  // Without a request and a response.
  text = convert_ods_sync_report(-1, nullptr, nullptr);
  // Without a request the two ids are left out rather than written empty, while the counts and the
  // list are still present.
  EXPECT_STREQ(text, "{\"errorCode\":-1,\"numOfFileScanned\":0,\"numOfFileInfected\":0,\"infectedFiles\":[]}");
  free(text);
  text = convert_ods_sync_report(0, req.get(), nullptr);
  EXPECT_STREQ(text,
               "{\"errorCode\":0,\"batchID\":\"batch\",\"traceID\":\"trace\",\"numOfFileScanned\":0,"
               "\"numOfFileInfected\":0,\"infectedFiles\":[]}");
  free(text);
}
