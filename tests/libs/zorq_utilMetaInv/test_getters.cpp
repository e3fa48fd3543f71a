// The metadata client against an in-process module under 0x419000 that
// answers as scripted: what it sends, byte by byte, and what its getters
// make of the answers.
#include <string.h>

#include <functional>
#include <list>

#include "MetaInvUtil.h"
#include "event_test_util.h"
#include "metainv_client_util.h"
#include "zorq_event.h"

namespace {

// Checks both ends of the metadata client's exchange: the bytes it sends and the values its
// getters make of an answer. A test calls Answer to install a handler and then QueryMeta; the
// handler copies the request into the fixture, fills the output structure and sets the query's
// code, and the getters read from that output afterwards. At picks single values out of the copied
// bytes. Credential and process queries install handlers of their own on the fake module. One test
// runs with no module at all, to pin what the client reports when its events reach nobody.
template <class T>
T At(const std::string &bytes, size_t off) {
  T v;
  // Copying the bytes avoids an unaligned or wrongly typed read. There is no bounds check, so a
  // caller asserts the size of the captured string first.
  memcpy(&v, bytes.data() + off, sizeof v);
  return v;
}

class MetaClient : public ::testing::Test {
 protected:
  void SetUp() override {
    get_zorq_ctx();
    StartFake(fake_);
  }
  void TearDown() override {
    StopModules();
    // The mode is a process-wide switch; left at 1 it would blank the MD5 answers of later tests.
    zorq_fips_mode_on = 0;
  }
  // 0x419001 answered by fill, with return code rc.
  void Answer(std::function<void(metadata_output_s *)> fill, int rc = 0) {
    // Captures fill and rc by value, because the handler runs after Answer has returned. Tests
    // that call Answer twice rely on the later script taking over.
    fake_.On(ZORQ_EVENT_METAINV_QUERY, [this, fill, rc](_zorq_event *ev, void **, size_t *) {
      auto *q = static_cast<zorq_metainv_query *>(ev->data);
      // The structures are kept as raw bytes, so tests can check offsets without relying on field
      // names.
      input_ = std::string(reinterpret_cast<const char *>(q->input), sizeof *q->input);
      user_data_ = std::string(reinterpret_cast<const char *>(q->user_data), sizeof *q->user_data);
      control_ = *q->control;
      // Must be read before fill runs: it records the flags the output arrived with, which is how
      // a later test sees bits left from an earlier query.
      seen_flags_ = q->output->resultFlags;
      fill(q->output);
      // The query's own code travels in the structure, apart from the handler's return value of 0.
      // A test can therefore script a delivered event whose query failed.
      q->rc = rc;
      return 0;
    });
  }
  TempCwd cwd_;
  FakeModule fake_{ZORQ_MODULE_ID_METAINV};
  std::string input_, user_data_;
  uint32_t control_ = 0, seen_flags_ = 0;
};

// Each digest gets its own pattern, so a getter that reads the wrong array is noticed: A0 to B3,
// 00 to 1F, F0 to FF, and 0B repeated, which also shows that leading zeros are printed. No result
// bit is set here; the caller chooses which digests count as answered.
void FillDigests(metadata_output_s *o) {
  for (int i = 0; i < 20; ++i) o->sha1[i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 0; i < 32; ++i) o->sha256[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) o->md5[i] = static_cast<uint8_t>(0xF0 | i);
  for (int i = 0; i < 20; ++i) o->path_sha1[i] = static_cast<uint8_t>(0x0B);
}

TEST_F(MetaClient, QuerySendsTheOptionAtItsOffsetsAndEveryRecord) {
  Answer([](metadata_output_s *) {});
  char path[] = "/srv/a file";
  MetaUtilQueryOption_t o{};
  o.reserved = 0xDEAD;  // not read
  o.wanted = 0x2E;
  o.object_kind = 3;
  o.control = 1;
  o.context = 0x1122334455667788ull;
  o.path = path;
  o.file_size = 4096;
  o.mtime_ns = 1700000000123456789ull;
  o.spare1 = 11;
  o.spare2 = 12;
  NQIOPlugIn io{};
  unsigned long handle = 77;
  MetaUtilUserData_t ud{&io, &handle};
  MetaInvUtil q;
  q.SetQueryOption(o);
  q.SetPrivateUserData(ud);
  ASSERT_EQ(q.QueryMeta(), 0u);

  auto events = fake_.Events(ZORQ_EVENT_METAINV_QUERY);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].src, 0x100400u);
  EXPECT_EQ(events[0].is_sync, 1u);
  // This is the size of the query structure with its pointers, not of the 80 bytes behind its
  // input pointer.
  ASSERT_EQ(events[0].payload.size(), 40u);
  // Header, then the body at 8 as the table lays it out.
  ASSERT_EQ(input_.size(), 80u);
  EXPECT_EQ(At<uint32_t>(input_, 0), 1u);
  // The second header word is the body length: 80 bytes in all less the 8 of the header.
  EXPECT_EQ(At<uint32_t>(input_, 4), 72u);
  EXPECT_EQ(At<uint64_t>(input_, 8 + 0), 0x1122334455667788ull);
  // Compares addresses, not text: the client passes on the caller's pointer, so the path must stay
  // alive until the query returns.
  EXPECT_EQ(At<char *>(input_, 8 + 8), path);
  EXPECT_EQ(At<uint64_t>(input_, 8 + 16), 0u);
  EXPECT_EQ(At<uint64_t>(input_, 8 + 24), 4096u);
  EXPECT_EQ(At<uint64_t>(input_, 8 + 32), 1700000000123456789ull);
  EXPECT_EQ(At<uint64_t>(input_, 8 + 40), 11u);
  EXPECT_EQ(At<uint64_t>(input_, 8 + 48), 12u);
  // No assignment to the option above uses 7, so the client supplies this word itself.
  EXPECT_EQ(At<uint32_t>(input_, 8 + 56), 7u);
  EXPECT_EQ(At<uint32_t>(input_, 8 + 60), 3u);
  EXPECT_EQ(At<uint32_t>(input_, 8 + 64), 0x2Eu);
  EXPECT_EQ(At<NQIOPlugIn *>(user_data_, 0), &io);
  EXPECT_EQ(At<unsigned long *>(user_data_, 8), &handle);
  // The option's control value reaches the handler through the query's separate control pointer.
  EXPECT_EQ(control_, 1u);
}

TEST_F(MetaClient, StringGettersGiveUpperCaseHexWithinTheirBuffers) {
  Answer([](metadata_output_s *o) {
    FillDigests(o);
    // MD5 bytes are filled in as well but get no bit here, so the MD5 getters below must answer 1
    // although the data is present.
    o->resultFlags = 0x2 | 0x20 | 0x4;
  });
  MetaInvUtil q;
  ASSERT_EQ(q.QueryMeta(), 0u);
  // A digest string takes two characters per byte and a NUL: 2 * 20 + 1 = 41 and 2 * 32 + 1 = 65.
  // The 40-byte buffer has room for the digits but not for the NUL.
  char sha1[41], path[41], sha256[65], small[40];
  ASSERT_EQ(q.GetFileSHA1String(sha1, 41), 0u);
  EXPECT_STREQ(sha1, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
  ASSERT_EQ(q.GetFilePathSHA1String(path, 41), 0u);
  EXPECT_STREQ(path, "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B");
  ASSERT_EQ(q.GetFileSHA256String(sha256, 65), 0u);
  EXPECT_STREQ(sha256, "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  memset(small, 'x', sizeof small);
  // A buffer that is too short gives 2 and is left as it was; nothing is cut to fit. A null buffer
  // gives the same code.
  EXPECT_EQ(q.GetFileSHA1String(small, 40), 2u);
  EXPECT_EQ(small[0], 'x');
  EXPECT_EQ(q.GetFileSHA1String(nullptr, 41), 2u);
  unsigned char raw[20];
  // The raw form has no NUL, so 20 bytes are enough and 19 are refused.
  EXPECT_EQ(q.GetFileSHA1(raw, 19), 2u);
  ASSERT_EQ(q.GetFileSHA1(raw, 20), 0u);
  EXPECT_EQ(raw[19], 0xB3);
  // Not answered: 1, whatever the buffer.
  char md5[33];
  EXPECT_EQ(q.GetFileMD5String(md5, 33), 1u);
  EXPECT_EQ(q.GetFileMD5(raw, 16), 1u);
  uint64_t size = 5;
  EXPECT_EQ(q.GetFileSize(size), 1u);
  // A value that was not answered leaves the caller's variable alone, so the return code must be
  // checked before the variable is used.
  EXPECT_EQ(size, 5u);
  int type = -9, sub = -9;
  EXPECT_EQ(q.GetFileType(type, sub), 1u);
  EXPECT_EQ(type, -9);
}

TEST_F(MetaClient, FipsModeGivesAnEmptyMd5WhateverTheAnswer) {
  Answer([](metadata_output_s *o) {
    FillDigests(o);
    o->resultFlags = 0x8;
  });
  MetaInvUtil q;
  ASSERT_EQ(q.QueryMeta(), 0u);
  // Switched on after the query, which shows that the getter looks at the mode on each call. The
  // stored digest is not erased: it comes back once the mode is off again.
  zorq_fips_mode_on = 1;
  char text[33];
  memset(text, 'x', sizeof text);
  // The code is 0 although the text is empty, so a caller cannot tell this case from a real digest
  // by the code alone.
  EXPECT_EQ(q.GetFileMD5String(text, 33), 0u);
  EXPECT_STREQ(text, "");
  unsigned char raw[16];
  memset(raw, 0xFF, sizeof raw);
  EXPECT_EQ(q.GetFileMD5(raw, 16), 0u);
  for (unsigned char b : raw) EXPECT_EQ(b, 0);
  // In this mode a null buffer is accepted with 0, whereas the SHA1 string getter gives 2 for one.
  EXPECT_EQ(q.GetFileMD5(nullptr, 16), 0u);
  zorq_fips_mode_on = 0;
  ASSERT_EQ(q.GetFileMD5String(text, 33), 0u);
  EXPECT_STREQ(text, "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
}

TEST_F(MetaClient, SizeTypeCacheAndSigners) {
  Answer([](metadata_output_s *o) {
    o->resultFlags = 0x1 | 0x10 | 0x100;
    // Larger than 32 bits can hold; a getter that narrowed the size would return 0.
    o->file_size = 1ull << 33;
    o->file_type = -1;
    o->file_subtype = 7;
    o->cache_existence = 1;
    o->signer_count = 3;
    // Three entries of 257 bytes, starting at 0, 257 and 514. Nothing in the test frees the array.
    o->signers = new char[3 * 257]();
    strcpy(o->signers, "First Signer");
    strcpy(o->signers + 257, "");
    memset(o->signers + 514, 'z', 257);  // no NUL within its entry
  });
  MetaInvUtil q;
  ASSERT_EQ(q.QueryMeta(), 0u);
  uint64_t size = 0;
  ASSERT_EQ(q.GetFileSize(size), 0u);
  EXPECT_EQ(size, 1ull << 33);
  int type = 0, sub = 0;
  ASSERT_EQ(q.GetFileType(type, sub), 0u);
  EXPECT_EQ(type, -1);
  EXPECT_EQ(sub, 7);
  EXPECT_EQ(q.GetCacheExistence(), 5u);
  std::list<std::string> signers = {"kept"};
  ASSERT_EQ(q.GetFileSignerList(signers), 0u);
  // Names are appended behind what the list already holds, in array order. An empty entry is kept
  // as an empty string, and an entry without NUL stops at its 257 bytes, short of any memory
  // beyond.
  std::list<std::string> want = {"kept", "First Signer", "", std::string(257, 'z')};
  EXPECT_EQ(signers, want);
  // The array goes with the object (the leak check sees it).
}

TEST_F(MetaClient, CacheWordsSignerEdgesAndTheOutputKeptBetweenQueries) {
  struct Row {
    uint32_t cache;
    uint32_t want;
  };
  for (Row r : {Row{0, 1}, Row{1, 5}, Row{2, 1}}) {
    // No result bit is set, yet the cache getter still answers: it goes by the word alone. Of the
    // values tried, 1 gives 5, while 0 and 2 both give 1.
    Answer([r](metadata_output_s *o) { o->cache_existence = r.cache; });
    MetaInvUtil q;
    ASSERT_EQ(q.QueryMeta(), 0u);
    EXPECT_EQ(q.GetCacheExistence(), r.want) << r.cache;
  }
  // Bit 0x10 with a count but no array, then no bit at all.
  Answer([](metadata_output_s *o) {
    // Adds the bit and does not overwrite the word, since the output outlives one query.
    o->resultFlags |= 0x10;
    o->signer_count = 2;
  });
  MetaInvUtil q;
  ASSERT_EQ(q.QueryMeta(), 0u);
  std::list<std::string> signers;
  // An answered signer query without an array counts as success with no names. The object further
  // down that was never queried has no bit and gives 1.
  EXPECT_EQ(q.GetFileSignerList(signers), 0u);
  EXPECT_TRUE(signers.empty());
  // A second query on the same object sees the first answer's bits.
  Answer([](metadata_output_s *o) { o->resultFlags |= 0x1; });
  ASSERT_EQ(q.QueryMeta(), 0u);
  EXPECT_EQ(seen_flags_, 0x10u);
  MetaInvUtil none;
  EXPECT_EQ(none.GetFileSignerList(signers), 1u);
}

TEST(MetaClientFlags, ScanSideHashWishesMapToResultBits) {
  struct Row {
    uint32_t wanted, bits;
  };
  // The low three bits map separately and are joined: 1 gives 0x8, 2 gives 0x22 and 4 gives 0x4,
  // so 7 gives 0x2E. Other bits are dropped: 0xF9 has only bit 1 among the three and gives 0x8.
  for (Row r : {Row{7, 0x2E}, Row{8, 0}, Row{1, 0x8}, Row{2, 0x22}, Row{4, 0x4}, Row{0xF9, 0x8}})
    EXPECT_EQ(MetaInvUtil::AMHashFlagToMetaInvHashFlag(r.wanted), r.bits) << r.wanted;
}

TEST_F(MetaClient, NonZeroQueryCodeGivesFourAndIsLogged) {
  Answer([](metadata_output_s *o) { o->resultFlags = 0x2; }, 4);
  // Has to exist before the query, or the line would not be captured.
  LogCapture log;
  MetaInvUtil q;
  EXPECT_EQ(q.QueryMeta(), 4u);
  EXPECT_TRUE(log.HasMessage("MetaInvUtilQueryMeta: send_zorq_event_sync() failed, rc=0, query_rc=4, ZDINV_STATUS_OK=0"))
      << log.Text();
}

// A plain TEST, so the fixture does not start the fake module. The metadata query still returns 0,
// and only the getters' 1 tells that nothing was answered.
TEST(MetaClientAlone, WithoutTheModuleAQuerySucceedsEmptyAndProcessQueriesFail) {
  get_zorq_ctx();
  TempCwd cwd;
  MetaInvUtil q;
  EXPECT_EQ(q.QueryMeta(), 0u);
  unsigned char raw[20];
  EXPECT_EQ(q.GetFileSHA1(raw, 20), 1u);
  // Starts as false so that the true checked below must have been written by the call: a failed
  // query reports the table as enabled.
  bool enabled = false;
  EXPECT_EQ(q.IsProcessInfoTableEnable(enabled), 4u);
  EXPECT_TRUE(enabled);
  // An undelivered event leaves the code 0 and the vector empty.
  std::vector<MetaUtilProcessData_t> v(2);
  EXPECT_EQ(q.GetActiveProcessParentTree(5, v), 1u);
  EXPECT_TRUE(v.empty());
}

TEST_F(MetaClient, CredentialOptionIsLentAndFilled) {
  fake_.On(ZORQ_EVENT_METAINV_QUERY_CREDENTIAL, [](_zorq_event *ev, void **, size_t *) {
    auto *o = static_cast<MetaUtilQueryCredentialOption_t *>(ev->data);
    // The keys are the request and the values the answer, written straight into the caller's maps.
    for (auto &e : *o->uid_map) e.second = "u" + std::to_string(e.first);
    for (auto &e : *o->gid_map) e.second = "g" + std::to_string(e.first);
    return 0;
  });
  std::map<int, std::string> users = {{0, ""}, {1000, ""}}, groups = {{5, ""}};
  MetaUtilQueryCredentialOption_t option{&users, &groups};
  MetaInvUtil q;
  ASSERT_EQ(q.QueryCredential(option), 0u);
  EXPECT_EQ(users[1000], "u1000");
  EXPECT_EQ(groups[5], "g5");
  auto ev = fake_.Events(ZORQ_EVENT_METAINV_QUERY_CREDENTIAL);
  ASSERT_EQ(ev.size(), 1u);
  // The event carries the address of the caller's own option, so the option and its maps must
  // outlive the call.
  EXPECT_EQ(ev[0].data, &option);
}

TEST_F(MetaClient, ProcessTableAnswer) {
  struct Row {
    bool attach;
    uint32_t word;
    uint32_t rc;
    bool enabled;
  };
  // No attached word means failure, 4, with enabled set to true. With a word the code is 0, and of
  // the values tried only 1 means enabled; 2 reads as false.
  for (Row r : {Row{false, 0, 4, true}, Row{true, 1, 0, true}, Row{true, 0, 0, false}, Row{true, 2, 0, false}}) {
    fake_.On(ZORQ_EVENT_METAINV_QUERY_PROCESS_TABLE, [r](_zorq_event *, void **out, size_t *size) {
      if (r.attach) {
        // Allocated with malloc and handed over through out; the test does not free it.
        auto *w = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
        *w = r.word;
        *out = w;
        *size = sizeof *w;
      }
      return 0;
    });
    MetaInvUtil q;
    // Starts as the opposite of the expected value, so a call that writes nothing fails the check.
    bool enabled = !r.enabled;
    EXPECT_EQ(q.IsProcessInfoTableEnable(enabled), r.rc);
    EXPECT_EQ(enabled, r.enabled);
  }
}

// Values derive from the pid so that records can be told apart: pid 41 gets launch time 5000000041
// and an exec_id of 100 + 41 = 141.
MetaUtilProcessData_t Process(uint32_t pid, const std::string &name) {
  MetaUtilProcessData_t p;
  p.process_id = pid;
  p.process_name = name;
  p.command_line = name + " --flag";
  p.launch_time_ns = 5000000000ull + pid;
  p.image_file_path = "/usr/bin/" + name;
  p.image_mtime_ns = 42;
  p.image_file_size = 1234;
  p.descriptor = process_info_descriptor_t{9, static_cast<int32_t>(pid), 100 + pid, 200 + pid};
  return p;
}

TEST_F(MetaClient, EachProcessWrapperSendsItsKindAndDescriptor) {
  struct Seen {
    uint32_t kind;
    process_info_descriptor_t d;
  };
  std::vector<Seen> seen;
  std::vector<MetaUtilProcessData_t> answer;
  int rc = 0;
  // Captures by reference, so the test can change answer and rc between calls without installing
  // the handler again. The descriptor is copied, not its pointer, because it is examined after the
  // call.
  fake_.On(ZORQ_EVENT_METAINV_QUERY_PROCESS, [&](_zorq_event *ev, void **, size_t *) {
    auto *q = static_cast<zorq_metainv_process_query *>(ev->data);
    seen.push_back(Seen{q->kind, *q->descriptor});
    *q->processes = answer;
    q->rc = rc;
    return 0;
  });
  process_info_descriptor_t d{0, 41, 7, 8};
  MetaUtilProcessData_t one;
  std::vector<MetaUtilProcessData_t> many;
  MetaInvUtil q;
  struct Row {
    uint32_t kind;
    bool by_pid;
    std::function<uint32_t()> call;
  };
  // The by-pid wrappers know only the pid and must send exec_id 0; the others forward d with its
  // exec_id of 7.
  std::vector<Row> rows = {
      {0, true, [&] { return q.GetActiveProcessMeta(41, one); }},
      {1, false, [&] { return q.GetPastMeta(d, one); }},
      {2, false, [&] { return q.GetParentMeta(d, one); }},
      {3, false, [&] { return q.GetPastTree(d, many); }},
      {4, false, [&] { return q.GetParentTree(d, many); }},
      {5, true, [&] { return q.GetActiveProcessParent(41, one); }},
      {6, true, [&] { return q.GetActiveProcessParentTree(41, many); }},
      {7, true, [&] { return q.GetActiveProcessPast(41, one); }},
      {8, true, [&] { return q.GetActiveProcessPastTree(41, many); }},
  };
  for (Row &r : rows) {
    seen.clear();
    answer.clear();
    // Old entries make it visible that a tree query empties the vector even when it finds nothing.
    many.assign(3, Process(1, "old"));
    EXPECT_EQ(r.call(), 1u) << r.kind;  // nothing found
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, r.kind);
    EXPECT_EQ(seen[0].d.pid, 41);
    EXPECT_EQ(seen[0].d.exec_id, r.by_pid ? 0u : 7u);
    if (r.kind == 3 || r.kind == 4 || r.kind == 6 || r.kind == 8) {
      EXPECT_TRUE(many.empty());
    }
  }
  // Kind 9 carries all three identifiers.
  seen.clear();
  answer = {Process(41, "init"), Process(1, "other")};
  ASSERT_EQ(q.GetProcess(41, 123, 456, one), 0u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, 9u);
  EXPECT_EQ(seen[0].d.exec_id, 123u);
  EXPECT_EQ(seen[0].d.create_time, 456u);
  // The single form takes the first of the two records; the tree form below returns both.
  EXPECT_EQ(one.process_name, "init");
  EXPECT_EQ(one.command_line, "init --flag");
  EXPECT_EQ(one.image_file_path, "/usr/bin/init");
  EXPECT_EQ(one.descriptor.exec_id, 141u);
  EXPECT_EQ(q.GetParentTree(d, many), 0u);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[1].process_name, "other");
  // A failing code: 4 from both forms.
  rc = 2;
  // The scripted 2 is not passed on but becomes 4, even though answer still holds two records.
  EXPECT_EQ(q.GetParentTree(d, many), 4u);
  EXPECT_EQ(q.GetActiveProcessMeta(41, one), 4u);
}

}  // namespace
