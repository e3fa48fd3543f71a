// The other features' commands through do_rq, with a fake under each
// module they address: what reaches the module (event, source, payload and
// whether it is the request's own buffer) and what the agent gets back.
#include <stdio.h>

#include <wx/mstream.h>

#include "cmd_fixture.h"

namespace {

// Drives do_rq directly with one request at a time and looks at both ends: the event a fake module
// received and the reply the agent would get. Rq builds the header and body, calls do_rq and
// gathers its return code, its text stream and its binary buffer into a Reply. Answer, Int and
// Record make the bytes a fake hands back. A test installs an answer with On, sends the request,
// then reads the fake's recorded events. The fakes keep those records between requests, so tests
// clear them where they count.
struct Reply {
  int rc;
  std::string text;
  std::string bin;
  // Keeps a missing binary reply apart from one of length 0, which the string alone could not
  // show.
  bool have_bin;
  const void *body;  // the request body's address as do_rq got it
};

Reply Rq(int code, const std::string &body) {
  ZdAmRqHdr h = {};
  h.code = code;
  snprintf(h.vm_id, sizeof(h.vm_id), "%s", "vm-1");
  h.data_len = static_cast<uint32_t>(body.size());
  // Exactly the body's bytes on the heap: ASan sees a read past them.
  char *copy = body.empty() ? nullptr : static_cast<char *>(malloc(body.size()));
  if (copy) memcpy(copy, body.data(), body.size());
  wxMemoryOutputStream out;
  void *bin = nullptr;
  int bin_len = 0;
  Reply r;
  r.rc = do_rq(&h, copy, body.size(), &out, &bin, &bin_len);
  // Kept for comparison with the address the module saw; the buffer itself is freed before the
  // return.
  r.body = copy;
  r.have_bin = bin != nullptr;
  r.bin = bin ? std::string(static_cast<char *>(bin), static_cast<size_t>(bin_len)) : "";
  // The caller of do_rq owns the binary reply and frees it.
  free(bin);
  free(copy);
  r.text.resize(out.GetLength());
  if (!r.text.empty()) out.CopyTo(&r.text[0], r.text.size());
  return r;
}

// An answer of exactly these bytes.
FakeModule::Handler Answer(const std::string &bytes) {
  return [bytes](_zorq_event *, void **r, size_t *s) {
    // malloc(0) may return null, so an empty answer gets one byte and stays a real pointer with
    // size 0. That differs from a module that gives no answer.
    void *p = malloc(bytes.empty() ? 1 : bytes.size());
    memcpy(p, bytes.data(), bytes.size());
    *r = p;
    *s = bytes.size();
    return 0;
  };
}

// The four bytes are in the machine's own order, as the module would write an int.
std::string Int(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof(v)); }

// A record of `size` bytes whose u32 at `off` says `length`.
std::string Record(size_t size, size_t off, uint32_t length) {
  std::string r(size, '\0');
  // Running letters make a reply cut at the wrong place differ from the expected one.
  for (size_t i = 0; i < size; ++i) r[i] = static_cast<char>('a' + i % 26);
  // A record too short for the length field keeps its letters there: with size 59 and offset 56
  // the field would end at 60.
  if (off + 4 <= size) memcpy(&r[off], &length, 4);
  return r;
}

class CmdOther : public CmdHandler {
 protected:
  void SetUp() override {
    // The fakes are registered before the base setup. The fake sap_ that some tests use is not in
    // this list, as it comes from the base fixture.
    for (FakeModule *f : {&ac_, &im_, &sensor_, &khook_}) ASSERT_TRUE(f->Register());
    CmdHandler::SetUp();
  }
  FakeModule ac_{0x525800}, im_{0x596000}, sensor_{0x57D000}, khook_{0x332000};
};

// NONE means the body is not passed on. COPY and TEXT_COPY expect equal bytes at another address,
// LENT the request's own buffer.
enum Pay { NONE, COPY, LENT, TEXT_COPY };

}  // namespace

TEST_F(CmdOther, EachCodeReachesItsModuleAndAnswers) {
  const std::string body = "request-body";
  const std::string inventory(1540, 'i');
  // The replies are cut to the stated length: 40 of 64 bytes for code 28 and 12 of 16 for code 30.
  // For code 45 the length equals the whole 60 bytes.
  const std::string rec28 = Record(64, 56, 40), rec30 = Record(16, 8, 12), rec45 = Record(60, 52, 60);
  // An integer answer becomes the return code, except for code 35, where the module's 9 is dropped
  // and 0 returned. Codes 25 and 47 reply with a text and its NUL, so "base\0line" ends after five
  // bytes, while code 29 passes an embedded NUL through.
  struct Case {
    int code;
    FakeModule *dest;
    uint32_t event;
    Pay pay;
    std::string body, answer;
    int rc;
    std::string text, bin;
  } cases[] = {
      {24, &ac_, 0x525801, COPY, inventory + "tail", Int(7), 7, "", ""},
      {25, &ac_, 0x525805, COPY, body, "inventory", 0, "", std::string("inventory", 10)},
      {26, &ac_, 0x525802, COPY, body, Int(-3), -3, "", ""},
      {27, &ac_, 0x525803, COPY, body, Int(0), 0, "", ""},
      {28, &ac_, 0x525804, LENT, body, rec28, 0, "", rec28.substr(0, 40)},
      {29, &ac_, 0x525806, NONE, body, std::string("m\0x", 3), 0, "", std::string("m\0x", 3)},
      {30, &ac_, 0x525807, LENT, body, rec30, 0, "", rec30.substr(0, 12)},
      {31, &sensor_, 0x57D001, COPY, body, "indicator \xC3\xA9", 0, "indicator \xC3\xA9", ""},
      {32, &sensor_, 0x57D002, COPY, body, "activity", 0, "activity", ""},
      {34, &im_, 0x596001, COPY, body, Int(4), 4, "", ""},
      {35, &sensor_, 0x57D004, COPY, body, Int(9), 0, "", ""},
      {40, &sensor_, 0x57D005, TEXT_COPY, body, "answer", 0, "answer", ""},
      {42, &im_, 0x596002, NONE, body, Int(5), 5, "", ""},
      {43, &im_, 0x596003, NONE, body, Int(6), 6, "", ""},
      {44, &im_, 0x596004, COPY, body, Int(8), 8, "", ""},
      {45, &im_, 0x596005, LENT, body, rec45, 0, "", rec45},
      {46, &im_, 0x596006, COPY, body, Int(-1), -1, "", ""},
      {47, &im_, 0x596007, LENT, body, std::string("base\0line", 9), 0, "", std::string("base", 5)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    // Makes the count of one event below belong to this case alone.
    c.dest->Clear();
    c.dest->On(c.event, Answer(c.answer));
    Reply r = Rq(c.code, c.body);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.bin, c.bin);
    auto ev = c.dest->Events(c.event);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].src, 0x132000u);
    EXPECT_EQ(ev[0].is_sync, 1u);
    switch (c.pay) {
      case NONE: EXPECT_EQ(ev[0].data, nullptr); break;
      case COPY:
        // Code 24 forwards exactly the first 1540 bytes, so the "tail" after them must not arrive.
        EXPECT_EQ(ev[0].payload, c.code == 24 ? inventory : c.body);
        EXPECT_NE(ev[0].data, r.body);
        break;
      case LENT:
        EXPECT_EQ(ev[0].payload, c.body);
        EXPECT_EQ(ev[0].data, r.body);
        break;
      case TEXT_COPY:
        EXPECT_EQ(ev[0].payload, c.body);
        EXPECT_NE(ev[0].data, r.body);
        break;
    }
  }
}

TEST_F(CmdOther, SwitchesSendTheFlagAndIgnoreTheAnswer) {
  struct Case {
    int code;
    FakeModule *dest;
    uint32_t event;
    const char *line;
  } cases[] = {{20, &sap_, 0x564002, "[AMCMDIPC] do_rq(SAPSCAN_ABILITY) -- set enable to (valid:"},
               {41, &khook_, 0x33200F, "[AMCMDIPC] do_rq(SELF_PROTECTION) -- set enable to (valid:"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    LogCapture log;
    c.dest->Clear();
    // The -5 must not show in the return code, unlike the integer answers of other codes.
    c.dest->On(c.event, Answer(Int(-5)));
    EXPECT_EQ(Rq(c.code, Int(1)).rc, 0);
    auto ev = c.dest->Events(c.event);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload, Int(1));
    EXPECT_EQ(ev[0].src, 0x132000u);
    EXPECT_TRUE(log.Has(std::string(c.line)));
    EXPECT_TRUE(log.Has("(enable:1)"));
    // Without the flag's 4 bytes nothing is sent.
    EXPECT_EQ(Rq(c.code, "").rc, -1);
    // The string made from this literal ends at its NUL, so the body is one byte.
    EXPECT_EQ(Rq(c.code, "\x01\x00").rc, -1);
    EXPECT_EQ(c.dest->Events(c.event).size(), 1u);
  }
}

TEST_F(CmdOther, RecordLengthsAreReadWithinTheAnswer) {
  // The length field ends at byte 60 for code 28, 12 for code 30 and 56 for code 45. Answers of
  // 59, 11 and 55 bytes are thus one short, and a 56-byte answer to code 45 holds the field and
  // nothing after it.
  struct Case {
    int code;
    FakeModule *dest;
    uint32_t event;
    std::string answer;
    bool have_bin;
    size_t bin_len;
  } cases[] = {
      // A length beyond the answer sends what came.
      {28, &ac_, 0x525804, Record(64, 56, 1000), true, 64},
      {30, &ac_, 0x525807, Record(16, 8, 0xFFFFFFFF), true, 16},
      {45, &im_, 0x596005, Record(56, 52, 57), true, 56},
      // Too short to hold the length: no reply.
      {28, &ac_, 0x525804, Record(59, 56, 10), false, 0},
      {30, &ac_, 0x525807, Record(11, 8, 4), false, 0},
      {45, &im_, 0x596005, Record(55, 52, 4), false, 0},
      // Length 0 and no answer.
      {45, &im_, 0x596005, Record(56, 52, 0), false, 0},
      {28, &ac_, 0x525804, "", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " answer of " + std::to_string(c.answer.size()));
    if (c.answer.empty())
      c.dest->On(c.event, nullptr);
    else
      c.dest->On(c.event, Answer(c.answer));
    Reply r = Rq(c.code, "req");
    // An answer that yields no reply is still a success for the agent.
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.have_bin, c.have_bin);
    EXPECT_EQ(r.bin, c.answer.substr(0, c.bin_len));
  }
}

TEST_F(CmdOther, AnswersAndBodiesAtTheirEdges) {
  // Texts without their NUL still end within the answer.
  ac_.On(0x525805, Answer("no-nul"));
  // Seven bytes: the six of the answer and a NUL added to them.
  EXPECT_EQ(Rq(25, "x").bin, std::string("no-nul", 7));
  im_.On(0x596007, Answer("abc"));
  EXPECT_EQ(Rq(47, "x").bin, std::string("abc", 4));
  // Code 29: an empty answer is no reply.
  ac_.On(0x525806, Answer(""));
  Reply m = Rq(29, "");
  EXPECT_EQ(m.rc, 0);
  EXPECT_FALSE(m.have_bin);
  // Integer answers: none, or under 4 bytes, is -1.
  im_.On(0x596004, Answer("\x01\x02"));
  EXPECT_EQ(Rq(44, "x").rc, -1);
  im_.On(0x596004, nullptr);
  EXPECT_EQ(Rq(44, "x").rc, -1);
  // A text that is not UTF-8 is the empty text.
  sensor_.On(0x57D001, Answer("bad \xC3("));
  // 0xC3 opens a two-byte character, which "(" cannot complete.
  Reply t = Rq(31, "x");
  EXPECT_EQ(t.rc, 0);
  EXPECT_EQ(t.text, "");

  // Refused before anything is sent.
  LogCapture log;
  im_.Clear();
  sensor_.Clear();
  ac_.Clear();
  EXPECT_EQ(Rq(34, "").rc, -1);
  EXPECT_EQ(Rq(40, "").rc, -1);
  EXPECT_TRUE(log.HasMessage("Empty request"));
  // One byte under the 1540 that code 24 needs.
  EXPECT_EQ(Rq(24, std::string(1539, 'i')).rc, -1);
  EXPECT_TRUE(im_.Events().empty());
  EXPECT_TRUE(sensor_.Events().empty());
  EXPECT_TRUE(ac_.Events().empty());

  // Without a body the others send no payload.
  for (int code : {26, 27, 28, 30, 31, 32, 35, 44, 45, 46, 47}) {
    SCOPED_TRACE(code);
    for (FakeModule *f : {&ac_, &im_, &sensor_}) f->Clear();
    Rq(code, "");
    // Gathered from all three fakes, so an event sent to a wrong module counts as well.
    std::vector<FakeEvent> all;
    for (FakeModule *f : {&ac_, &im_, &sensor_})
      for (const FakeEvent &e : f->Events()) all.push_back(e);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].data, nullptr);
  }
}

TEST_F(CmdOther, SapStatisticsAsJson) {
  // Six different values, so that a counter under the wrong key shows in the output.
  uint64_t counters[6] = {1, 2, 3, 1700000000, 5, 1700000600};
  std::string answer(reinterpret_cast<const char *>(counters), sizeof(counters));
  sap_.On(0x564004, Answer(answer));
  Reply r = Rq(48, "");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(sap_.Events(0x564004).size(), 1u);
  EXPECT_EQ(sap_.Events(0x564004)[0].data, nullptr);
  EXPECT_EQ(r.text.find('\n'), std::string::npos);  // unformatted
  TempDir dir;
  WriteFile(dir / "sap.json", r.text);
  // The tool fails on text that is not valid JSON and keeps the order of the keys, so its exit
  // status and its output are both checked.
  std::string cmd = "python3 -m json.tool '" + (dir / "sap.json") + "'";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string pretty;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) pretty.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(pretty,
            "{\n    \"session\": 1,\n    \"sessionRejected\": 2,\n    \"sessionTotal\": 3,\n"
            "    \"sessionLastTime\": 1700000000,\n    \"scanTotal\": 5,\n    \"scanLastTime\": 1700000600\n}\n");
  // Fewer than the six counters, or none: -1 and no text.
  sap_.On(0x564004, Answer(answer.substr(0, 47)));
  // 47 bytes are one short of six counters of eight bytes.
  Reply s = Rq(48, "");
  EXPECT_EQ(s.rc, -1);
  EXPECT_EQ(s.text, "");
  sap_.On(0x564004, nullptr);
  EXPECT_EQ(Rq(48, "").rc, -1);
}

TEST_F(CmdOther, RefusedDuringShutdown) {
  cmd_handler_set_stop();
  for (int code : {20, 24, 25, 28, 29, 31, 34, 40, 41, 45, 48}) {
    SCOPED_TRACE(code);
    // Each body is long enough for its code, so the -1 comes from the stop and not from a size
    // check.
    Reply r = Rq(code, code == 24 ? std::string(1540, 'i') : Int(1));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.text, "");
    EXPECT_FALSE(r.have_bin);
  }
  for (FakeModule *f : {&ac_, &im_, &sensor_, &khook_, &sap_}) EXPECT_TRUE(f->Events().empty());
  // The flag outlives the test, so later ones would be refused too. The checks above are EXPECTs,
  // which do not return early and skip this line.
  am_cmd_handler_stop = 0;
}
