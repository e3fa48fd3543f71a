// The fake modules of the agent's other features as the module manager
// loads them: whole-event records, the answer forms and held events.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"
#include "zorq_vmscan_records.h"

namespace {

// Module ids. An event's id is its module's id plus a small number: 0x525801 is the first of kAc,
// 0x600401 the first of kHang.
constexpr uint32_t kAc = 0x525800, kRcscan = 0x54B000, kHang = 0x600400;

// The modules and their arguments differ by test, so they are loaded by Start() and not in
// SetUp(): a test first adds its entries to source_, then calls Start() once.
class FakeVariants : public ModuleTest {
 protected:
  // A failed ASSERT here returns from Start() alone; the test body that called it runs on.
  void Start() {
    ModuleMgr *mm = ModuleMgr::GetInstance();
    ASSERT_TRUE(mm->Init());
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
  }
  // The modules are stopped before the base fixture takes down what they were loaded with. A test
  // may have stopped them already, so this can be a second stop.
  void TearDown() override {
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleTest::TearDown();
  }
};

TEST_F(FakeVariants, EachVariantLoadsUnderItsIdAndRecordsEventsWhole) {
  const struct {
    uint32_t id;
    const char *lib;
  } variants[] = {{0x525800, "libzorq_fake_ac.so"},     {0x596000, "libzorq_fake_im.so"},
                  {0x564000, "libzorq_fake_sap.so"},    {0x57D000, "libzorq_fake_sensor.so"},
                  {0x54B000, "libzorq_fake_rcscan.so"}, {0x600400, "libzorq_fake_hang.so"}};
  for (auto &v : variants) source_.Add("CORE", v.id, v.lib, Rec());
  Start();
  // The text takes four bytes and the rest is zero. The marks at offsets 48 and 59 lie far behind
  // the text's NUL, so a record that ended with the string, or one byte early, would not match.
  char body[60] = "vm-9";
  body[48] = '\x01';
  body[59] = '\xff';
  for (auto &v : variants) {
    ASSERT_TRUE(ModuleMgrTesting::IsModuleLoaded(v.id)) << v.lib;
    zorq_send_lent_payload(v.id, 0x132000, v.id + 1, 0, body, sizeof body);
  }
  zorq_send_no_payload(kAc, 0x100400, 0x525806, 0, true);
  // Two digits a byte: 4 bytes of text, 44 zero bytes up to offset 48, the 01, 10 zero bytes, then
  // ff at offset 59, which makes 60.
  std::string hex = "766d2d39" + std::string(88, '0') + "01" + std::string(20, '0') + "ff";
  for (auto &v : variants) {
    char line[128];
    snprintf(line, sizeof line, "receive 0x%08x 0x%08x src=0x00132000 vm=vm-9 size=60 data=", v.id, v.id + 1);
    // Also the recommendation fake's: 60 bytes cannot hold its text pointer.
    EXPECT_TRUE(Called(line + hex)) << line;
  }
  EXPECT_TRUE(Called("receive 0x00525800 0x00525806 src=0x00100400 vm=- size=0 data=-"));
}

TEST_F(FakeVariants, AnswerForms) {
  std::string text = cwd_.Path("t.txt"), empty = cwd_.Path("e.txt");
  WriteFile(text, "r\xc3\xa9ponse");
  WriteFile(empty, "");
  const struct {
    uint32_t event;
    const char *form;  // "@" stands for the text file, "#" for the empty one
    bool answered;
    size_t size;
    // Built with an explicit length where the bytes hold a NUL: "\x10\0\0\0" would otherwise end
    // after one byte. Integers are expected as four little-endian bytes, so -7 (0xfffffff9) is f9
    // ff ff ff.
    std::string bytes;
  } rows[] = {
      {0x525801, "int:-7", true, 4, std::string("\xf9\xff\xff\xff", 4)},
      {0x525802, "int:0x10", true, 4, std::string("\x10\0\0\0", 4)},
      {0x525803, "text:@", true, 8, "r\xc3\xa9ponse"},
      {0x525804, "ntext:@", true, static_cast<size_t>(-1), std::string("r\xc3\xa9ponse\0", 9)},
      {0x525805, "bytes:@", true, 8, "r\xc3\xa9ponse"},
      {0x525806, "bytes:#", true, 0, ""},
      {0x525807, "empty", true, 0, ""},
      {0x525808, "none", false, 0, ""},
      {0x525809, "text:/nonexistent/file", false, 0, ""},
      {0x52580A, nullptr, false, 0, ""},  // no answer= for it
  };
  // Every row with a form adds its own answer= to one argument string, as in
  // ",answer=0x525801:int:-7", so a single load of the module serves the whole table.
  std::string args = Rec();
  for (auto &r : rows) {
    if (!r.form) continue;
    std::string form = r.form;
    size_t at = form.find('@');
    if (at != std::string::npos) form.replace(at, 1, text);
    at = form.find('#');
    if (at != std::string::npos) form.replace(at, 1, empty);
    char id[16];
    snprintf(id, sizeof id, "0x%x", r.event);
    args += std::string(",answer=") + id + ":" + form;
  }
  source_.Add("CORE", kAc, "libzorq_fake_ac.so", args);
  Start();
  for (auto &r : rows) {
    // Fresh for each row, so an event without an answer leaves data null and size 0. That differs
    // from "empty" and an empty file, where data is set and only the size is 0.
    zorq_event_result res = {nullptr, 0, nullptr};
    zorq_send_no_payload(kAc, 0x132000, r.event, 0, true, &res);
    SCOPED_TRACE(r.form ? r.form : "no answer");
    EXPECT_EQ(res.data != nullptr, r.answered);
    EXPECT_EQ(res.size, r.size);
    if (res.data) {
      // A size of -1 marks text measured by its NUL: strlen gives 8 for the file's text, and the
      // NUL is compared as the ninth byte.
      size_t n = r.size == static_cast<size_t>(-1) ? strlen(static_cast<char *>(res.data)) + 1 : res.size;
      EXPECT_EQ(std::string(static_cast<char *>(res.data), n), r.bytes);
      res.free(res.data);
    }
  }
}

// The request text the record points to is recorded with it, and both are
// read back from the record's table.
TEST_F(FakeVariants, TheRecommendationRequestIsRecordedWithItsText) {
  source_.Add("CORE", kRcscan, "libzorq_fake_rcscan.so", Rec());
  Start();
  std::string request = "{\"files\":[\"/a b\"]}";
  zorq_recommendation_request rec = {};
  snprintf(rec.vm_id, sizeof rec.vm_id, "%s", "vm-5");
  rec.timeout = 45;
  rec.request = request.c_str();
  // Both the record and the text it points to are only lent, so request must outlive this call.
  // The decoder runs right after it and relies on the lines being written by then.
  zorq_send_lent_payload(kRcscan, 0x100400, 0x54B001, 0, &rec, sizeof rec);
  std::string out = cwd_.Path("decoded.txt");
  ASSERT_EQ(system(("python3 " ZD_RECORD_DECODER " " + record_ + " >" + out).c_str()), 0);
  EXPECT_EQ(ReadFile(out), "recommendation vm=vm-5 timeout=45 request=" + request + "\n");
}

TEST_F(FakeVariants, ABlockedEventWaitsForTheGateAndTheOthersDoNot) {
  std::string gate = cwd_.Path("gate");
  source_.Add("CORE", kHang, "libzorq_fake_hang.so", Rec("block=0x600401,gate=" + gate + ",answer=0x600401:int:3"));
  Start();
  // -100 is a value the module is not told to answer, so it shows that the held send has not yet
  // returned.
  std::atomic<int> answer{-100};
  // The send does not return while its event is held, so it needs a thread of its own.
  std::thread held([&] {
    zorq_event_result res = {nullptr, 0, nullptr};
    zorq_send_no_payload(kHang, 0x100400, 0x600401, 0, true, &res);
    if (res.data) {
      answer = *static_cast<int32_t *>(res.data);
      res.free(res.data);
    }
  });
  // The receive line is written before the wait at the gate; once it is there, the first event is
  // known to be inside the module when the second is sent.
  ASSERT_TRUE(WaitUntil([&] { return Called("receive 0x00600400 0x00600401 src=0x00100400 vm=- size=0 data=-"); }));
  // Sent from the test's own thread: were this event held as well, the gate below would never be
  // made.
  EXPECT_EQ(zorq_send_no_payload(kHang, 0x100400, 0x600402, 0, true), 0);  // not held
  EXPECT_TRUE(Called("receive 0x00600400 0x00600402 src=0x00100400 vm=- size=0 data=-"));
  EXPECT_EQ(answer.load(), -100);
  // The gate opens by existing; its content is empty.
  WriteFile(gate, "");
  held.join();
  EXPECT_EQ(answer.load(), 3);
  EXPECT_TRUE(Called("receive-end 0x00600400 0x00600401"));
}

TEST_F(FakeVariants, StoppingLetsAHeldEventGo) {
  // Nothing makes this gate, so the stop alone can release the event, and the join below returns
  // only if it does.
  source_.Add("CORE", kHang, "libzorq_fake_hang.so", Rec("block=0x600401,gate=" + cwd_.Path("never")));
  Start();
  std::thread held([] { zorq_send_no_payload(kHang, 0x100400, 0x600401, 0, true); });
  ASSERT_TRUE(WaitUntil([&] { return Called("receive 0x00600400 0x00600401 src=0x00100400 vm=- size=0 data=-"); }));
  ModuleMgr::GetInstance()->StopAllModules();
  held.join();
  EXPECT_TRUE(Called("receive-end 0x00600400 0x00600401"));
}

}  // namespace
