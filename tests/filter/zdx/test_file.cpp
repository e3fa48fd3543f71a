// The compiled filter file: write, read back, and the reader's checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "cfg_parse.h"
#include "filter_test_util.h"
#include "zdx_file.h"

namespace {

// Takes zeroed memory from calloc because the arrays hung on the record are released with free,
// here and by the writer. new[] would not pair with that.
template <typename T>
T *zalloc(size_t n) {
  return static_cast<T *>(calloc(n, sizeof(T)));
}

// A record with something in every array, so every block is exercised.
std::string full_file(zdx_config *cfg) {
  // The 64-bit secret checks that one value fills two 32-bit slots. Interface 0 is the global
  // configuration, and naming interface 3 makes the compiler build four entries, 0 to 3.
  std::string xml =
      "<fset>\n"
      "<SystemSetting name=\"TIMEOUTUDP\" value=\"1234\"/>\n"
      "<SystemSetting name=\"standbySecret1\" value=\"0x0102030405060708\"/>\n"
      "<InterfaceConfig interface=\"0\" EnableTCPStatefulInspection=\"true\" IncomingConnectionLimit=\"77\"/>\n"
      "<InterfaceConfig interface=\"3\" DenyTcpEcnFlags=\"true\"/>\n"
      "</fset>\n";
  // EXPECT and not ASSERT, since a gtest ASSERT needs a function that returns void and this one
  // returns the file's bytes.
  EXPECT_EQ(compile_xml(xml, cfg), 0);
  zdx_tagblock *t = cfg->tag;
  zdx_pktblock *p = cfg->pkt;
  // The compiler fills some arrays itself (built-in rules): replaced here.
  free(cfg->logrules);
  // Two log rules of 512 bytes, with the known value at byte 2 of the second, so a wrong record
  // stride loses it as well as a wrong byte order.
  cfg->nlogrules = 2;
  cfg->logrules = reinterpret_cast<zdx_logrule *>(zalloc<uint8_t>(2 * 512));
  uint16_t prio = 0x1234;
  std::memcpy(reinterpret_cast<uint8_t *>(cfg->logrules) + 512 + 2, &prio, 2);
  uint32_t *micro = reinterpret_cast<uint32_t *>(cfg->micro_out);
  micro[9] = 0xdeadbeef;

  // One pattern set with every table.
  t->ntags = 2;
  // Set 1 gets the tables and set 0 stays without, so the read-back also covers a set whose table
  // pointers must come back null.
  zdx_patset &s = t->sets[1];
  // A raw pointer carries no length, so these counts have to agree with the arrays allocated
  // below: 3 states go with three-entry state tables, 1 full state with 256 integers, and 2
  // branches with two entries. Change a count and its array together.
  s.total_states = 3;
  s.compressed_states = 3;
  s.full_states = 1;
  s.firstoneway = s.firstmatching = 1;
  s.branch_count = 2;
  s.rule_entries = 1;
  s.extra_rules = 1;
  s.counter_total = 1;
  s.full_table = zalloc<int32_t>(256);
  s.full_table[97] = 2;
  s.sparse_index = zalloc<int32_t>(3);
  s.sparse_index[2] = 1;
  s.branch_table = zalloc<int32_t>(2);
  // A negative value shows that the sign survives the trip through big-endian bytes.
  s.branch_table[0] = -7;
  s.fail_table = zalloc<int32_t>(3);
  s.first_rule = zalloc<int32_t>(3);
  s.first_rule[2] = 1;
  s.rules = reinterpret_cast<zdx_patrec *>(zalloc<uint8_t>(3 * 32));
  // Four different bytes, so that swapping halves or leaving the order alone gives another number.
  // It goes to byte 8 of the second 32-byte record.
  uint32_t op_index = 0x00010203;
  std::memcpy(reinterpret_cast<uint8_t *>(s.rules) + 32 + 8, &op_index, 4);
  s.rule_state = reinterpret_cast<zdx_rulestate *>(zalloc<uint8_t>(3 * 16));
  s.counter_map = zalloc<int32_t>(2);
  s.counter_map[1] = 2;

  // The compiler's own array is freed before its pointer is replaced, or it would leak. The same
  // goes for the MAC and user arrays below.
  free(p->ports);
  p->nports = 2;
  // Four 16-bit values make two port entries of 4 bytes, so index 3 is the second half of the
  // second entry.
  p->ports = reinterpret_cast<zdx_portentry *>(zalloc<uint16_t>(4));
  reinterpret_cast<uint16_t *>(p->ports)[3] = 443;
  free(p->macs);
  p->nmacs = 1;
  p->macs = reinterpret_cast<zdx_macentry *>(zalloc<uint8_t>(10));
  reinterpret_cast<uint8_t *>(p->macs)[2] = 0xAA;
  free(p->users);
  p->nusers = 1;
  p->users = reinterpret_cast<zdx_userentry *>(zalloc<uint32_t>(4));
  reinterpret_cast<uint32_t *>(p->users)[1] = 5;
  // After this call the record has given up its arrays, so callers may look at the returned bytes
  // but not at the pointers in cfg.
  std::string bytes = write_config(cfg);
  EXPECT_FALSE(bytes.empty());
  return bytes;
}

TEST(FilterFile, WritesAndReadsBackEveryBlock) {
  zdx_config cfg;
  std::string bytes = full_file(&cfg);
  EXPECT_EQ(cfg.tag, nullptr);  // the writer frees what hangs from the record
  ASSERT_EQ(zdx_be32(bytes.data()), 5059u);
  ASSERT_EQ(zdx_be32(bytes.data() + bytes.size() - 4), ZDX_MAGIC);
  // Settings start at byte 56 with 4 bytes per slot, so slot 9 (TIMEOUTUDP) lies at byte 92.
  EXPECT_EQ(zdx_be32(bytes.data() + 56 + 4 * 9), 1234u);  // big-endian field by field

  // The reader works inside the image's bytes: the big-endian fields turn into native ones in
  // place, and cfg() is a view of that same memory. It is therefore meaningful after a successful
  // read.
  Image img(bytes);
  ASSERT_EQ(zdx_read_filters(img.size, img.data()), 0);
  zdx_config *c = img.cfg();
  EXPECT_EQ(c->revision, 5059u);
  EXPECT_EQ(c->release[3], 5211u);
  EXPECT_EQ(c->nsettings, 1024u);
  EXPECT_EQ(c->settings[9], 1234u);
  // The low half of 0x0102030405060708 is in slot 56 and the high half in slot 57.
  EXPECT_EQ(c->settings[56], 0x05060708u);
  EXPECT_EQ(c->settings[57], 0x01020304u);
  // The XML does not set slot 0, so this is the value the compile gave it, carried through the
  // file.
  EXPECT_EQ(c->settings[0], 60000u);
  EXPECT_EQ(c->nmicro, 1u);
  EXPECT_EQ(reinterpret_cast<uint32_t *>(c->micro_out)[9], 0xdeadbeefu);
  ASSERT_EQ(c->nlogrules, 2u);
  uint16_t prio;
  std::memcpy(&prio, reinterpret_cast<uint8_t *>(c->logrules) + 512 + 2, 2);
  EXPECT_EQ(prio, 0x1234);

  zdx_tagblock *t = c->tag;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->magic, ZDX_MAGIC);
  EXPECT_EQ(t->ntags, 2u);
  EXPECT_EQ(t->cleared, 0u);
  ASSERT_EQ(t->nops, 1u);
  uint16_t opcode;
  std::memcpy(&opcode, t->ops, 2);
  EXPECT_EQ(opcode, 1);  // BREAK
  ASSERT_EQ(t->npairs, 1);
  EXPECT_EQ(t->pairs[0], 1u);
  EXPECT_EQ(t->pairs[1], 0u);
  EXPECT_EQ(t->uriopt_len, 122u);
  ASSERT_GE(t->strpool_len, 1);
  EXPECT_EQ(t->strpool[0], 0x1C);
  EXPECT_EQ(t->nfilters, 1u);
  EXPECT_EQ(t->ncontexts, 1u);
  EXPECT_EQ(t->neventrules, 1u);  // the closing record
  uint32_t closing_event;
  std::memcpy(&closing_event, reinterpret_cast<uint8_t *>(t->eventrules) + 4, 4);
  EXPECT_EQ(closing_event, 1u);
  EXPECT_EQ(t->napptypes, 1u);

  const zdx_patset &s = t->sets[1];
  ASSERT_EQ(s.total_states, 3u);
  EXPECT_EQ(s.full_table[97], 2);
  EXPECT_EQ(s.sparse_index[2], 1);
  EXPECT_EQ(s.branch_table[0], -7);
  EXPECT_EQ(s.first_rule[2], 1);
  uint32_t op_index;
  std::memcpy(&op_index, reinterpret_cast<uint8_t *>(s.rules) + 32 + 8, 4);
  EXPECT_EQ(op_index, 0x00010203u);
  EXPECT_EQ(s.counter_map[1], 2);
  EXPECT_EQ(t->sets[0].full_table, nullptr);

  zdx_pktblock *p = c->pkt;
  ASSERT_EQ(p->nifcfgs, 4u);
  const zdx_ifcfg *ifc = reinterpret_cast<const zdx_ifcfg *>(p->ifcfgs);
  EXPECT_EQ(ifc[0].word0, 11u);
  EXPECT_EQ(ifc[0].in_limit, 77u);
  EXPECT_EQ(ifc[1].in_limit, 77u);  // no own configuration: the global one
  EXPECT_EQ(ifc[3].deny_ecn, 1u);
  // Interface 3 has a configuration of its own and takes nothing from the global one, so the limit
  // of 77 does not reach it.
  EXPECT_EQ(ifc[3].in_limit, 0u);
  EXPECT_EQ(reinterpret_cast<uint16_t *>(p->ports)[3], 443);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(p->macs)[2], 0xAA);
  EXPECT_EQ(reinterpret_cast<uint32_t *>(p->users)[1], 5u);
  EXPECT_EQ(p->strpool[0], 0x1C);
}

TEST(FilterFile, EmptyArraysKeepTheirMarks) {
  zdx_config cfg;
  ASSERT_EQ(compile_xml("<fset/>", &cfg), 0);
  std::string bytes = write_config(&cfg);
  // Every mark 1..31 is present in the unscrambled body.
  Image img(bytes);
  zdx_scramble k;
  // The scramble carries state from byte to byte, so decoding must begin at 4352 and go in order.
  // The last four bytes, the final mark, are stored plain, hence the bound of i + 4.
  zdx_scramble_start(&k);
  for (size_t i = 4352; i + 4 < img.size; i++) img.data()[i] = zdx_unscramble_byte(&k, img.data()[i]);
  // The tag block starts with the magic word too.
  const size_t tag_off = 4352 + 2 * (16416 + 8) + 8;
  // The skipped offset is 37208: the header's 4352 bytes, two micro tables of 16416 bytes with an
  // 8-byte mark each, and the mark of the empty log rule array. Without the skip, the word after
  // the tag block's magic would be taken for a sequence number.
  std::vector<uint32_t> seqs;
  for (size_t off = 0; off + 8 <= img.size; off += 8)
    if (off != tag_off && zdx_be32(img.data() + off) == ZDX_MAGIC) seqs.push_back(zdx_be32(img.data() + off + 4));
  std::vector<uint32_t> want;
  for (uint32_t s = 1; s <= 31; s++) want.push_back(s);
  // The mid mark is a bare magic word; drop what follows it when it is not a sequence.
  std::vector<uint32_t> got;
  for (uint32_t s : seqs)
    if (s >= 1 && s <= 31) got.push_back(s);
  // Comparing whole vectors also catches a mark that is doubled or out of order.
  EXPECT_EQ(got, want);
}

// Each damage and what the reader says.
TEST(FilterFile, ReaderRejectsDamage) {
  zdx_config cfg;
  const std::string good = full_file(&cfg);
  // Damage in the last four bytes is reported as -28, and damage before them as -1. Offset -5 is
  // the byte just ahead of the final mark, so it sits on the far side of that border.
  struct Case {
    const char *what;
    long offset;  // from the start; negative from the end
    int expect;
  } cases[] = {
      {"last byte", -1, -28},
      {"first byte of the final mark", -4, -28},
      {"revision", 0, -1},
      {"a setting slot", 56 + 4 * 9 + 3, -1},
      {"the digest", 30, -1},
      {"mark 1", 4344, -1},
      {"first scrambled byte", 4352, -1},
      {"a count in the tag block", 4352 + 2 * (16416 + 8) + 1024 + 8 + 3067, -1},
      {"last byte of the pattern tables", -5, -1},
  };
  for (const Case &c : cases) {
    std::string bad = good;
    size_t off = c.offset >= 0 ? size_t(c.offset) : bad.size() - size_t(-c.offset);
    // Flipping one bit changes the byte whatever it held, which writing a fixed value would not
    // ensure.
    bad[off] = char(bad[off] ^ 0x40);
    Image img(bad);
    EXPECT_EQ(zdx_read_filters(img.size, img.data()), c.expect) << c.what;
  }
  // A cut moves other bytes into the place of the final mark. The test asks for a failure without
  // fixing which code is returned.
  for (size_t cut : {size_t(1), size_t(4), size_t(100)}) {
    Image img(good.substr(0, good.size() - cut));
    EXPECT_NE(zdx_read_filters(img.size, img.data()), 0) << "cut " << cut;
  }
  // 104 bytes that end in a valid final mark: the end check passes, and the file must still be
  // refused as far too short for its 4352-byte header.
  Image tiny(good.substr(0, 100) + good.substr(good.size() - 4));
  EXPECT_EQ(zdx_read_filters(tiny.size, tiny.data()), -1);
}

TEST(FilterFile, MiniReadEndsOnTheMidMark) {
  zdx_config cfg;
  const std::string good = full_file(&cfg);
  Image full(good);
  ASSERT_EQ(zdx_read_filters(full.size, full.data()), 0);
  // The length of the mini part is stored in the file, so a full read has to come first to learn
  // it.
  const uint32_t mini = full.cfg()->mini_size;
  ASSERT_GT(mini, 4352u);
  ASSERT_LT(mini, full.size);

  Image m(good);
  // The buffer holds the whole file, but the reader is told the mini length, so its last four
  // bytes are the mid mark.
  ASSERT_EQ(zdx_read_filters_mini(mini, m.data()), 0);
  EXPECT_EQ(m.cfg()->settings[9], 1234u);
  ASSERT_NE(m.cfg()->pkt, nullptr);
  EXPECT_EQ(m.cfg()->pkt->nifcfgs, 4u);
  EXPECT_EQ(m.cfg()->tag->ntags, 0u);  // what follows the mini part is cleared
  EXPECT_EQ(m.cfg()->tag->nops, 0u);

  Image longer(good);
  // Eight bytes further the data no longer ends on a magic word, which gives the same code as a
  // damaged final mark.
  EXPECT_EQ(zdx_read_filters_mini(mini + 8, longer.data()), -28);
}

// Pointer fields of the two blocks carry nothing: other values in them read
// the same, as the blocks are left out of the digest.
TEST(FilterFile, BlockPointerFieldsAreIgnored) {
  zdx_config cfg;
  const std::string good = full_file(&cfg);
  std::string patched = good;
  // Unscramble, plant values in the tag block's pointer at 1808 and the
  // packet block's first pointer, scramble again.
  std::vector<uint8_t> plain(patched.begin(), patched.end());
  zdx_scramble k;
  zdx_scramble_start(&k);
  for (size_t i = 4352; i + 4 < plain.size(); i++) plain[i] = zdx_unscramble_byte(&k, plain[i]);
  // Two log rules now stand ahead of the tag block, so it starts at 38232, which is 1024 bytes
  // later than with an empty array. The packet block follows after 3152 bytes and a mark.
  const size_t tag_off = 4352 + 2 * (16416 + 8) + 2 * 512 + 8;
  const size_t pkt_off = tag_off + 3152 + 8;
  // Confirms the computed offset before anything is planted. A layout change stops the test here,
  // not in a puzzling read failure.
  ASSERT_EQ(zdx_be32(&plain[tag_off]), ZDX_MAGIC);
  for (int b = 0; b < 8; b++) {
    plain[tag_off + 1808 + size_t(b)] = uint8_t(0x11 * (b + 1));
    plain[pkt_off + size_t(b)] = uint8_t(0x22 + b);
    // The table pointer of a set without tables.
    plain[tag_off + 8 + 15 * 112 + size_t(b)] = uint8_t(0x41 + b);
  }
  // The state is started afresh so that each byte meets the same state as when the file was
  // written.
  zdx_scramble_start(&k);
  for (size_t i = 4352; i + 4 < plain.size(); i++) patched[i] = char(zdx_scramble_byte(&k, plain[i]));
  // Guards against a test that passes because nothing was changed.
  ASSERT_NE(patched, good);

  Image a(good), b(patched);
  ASSERT_EQ(zdx_read_filters(a.size, a.data()), 0);
  ASSERT_EQ(zdx_read_filters(b.size, b.data()), 0);
  EXPECT_EQ(b.cfg()->tag->apptype_first[0], a.cfg()->tag->apptype_first[0]);
  EXPECT_EQ(b.cfg()->pkt->nifcfgs, a.cfg()->pkt->nifcfgs);
  EXPECT_EQ(b.cfg()->tag->sets[15].full_table, nullptr);
  // The two images lie at different addresses, so pointers are compared as distances from the
  // start of their own image.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(b.cfg()->tag->apptype_first) - b.data(),
            reinterpret_cast<uint8_t *>(a.cfg()->tag->apptype_first) - a.data());
}

TEST(FilterFile, ShortWriteFailsTheWrite) {
  zdx_config cfg;
  ASSERT_EQ(compile_xml("<fset/>", &cfg), 0);
  FILE *full = fopen("/dev/full", "w+b");
  if (!full) GTEST_SKIP() << "no /dev/full";
  // /dev/full refuses writes with a no-space error. Without a buffer the error comes up at the
  // write itself and not at a later flush, when the writer could have returned already.
  setvbuf(full, nullptr, _IONBF, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(zdx_write_filters(&cfg, full), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("obfwrite"), std::string::npos);
  fclose(full);
}

TEST(FilterFile, LayoutsMatchTheRecords) {
  EXPECT_EQ(zdx_layout_size(zdx_layout_config), sizeof(zdx_config));
  EXPECT_EQ(zdx_layout_size(zdx_layout_tagblock), sizeof(zdx_tagblock));
  EXPECT_EQ(zdx_layout_size(zdx_layout_pktblock), sizeof(zdx_pktblock));
  EXPECT_EQ(zdx_layout_size(zdx_layout_ifcfg), sizeof(zdx_ifcfg));
  const struct {
    const char *layout;
    size_t size;
  } sizes[] = {{zdx_layout_micro, 16416}, {zdx_layout_logrule, 512}, {zdx_layout_pktfilter, 144},
               {zdx_layout_schedule, 24}, {zdx_layout_mac, 10},      {zdx_layout_port, 4},
               {zdx_layout_ipentry, 36},  {zdx_layout_user, 16},     {zdx_layout_contype, 36},
               {zdx_layout_fltrec, 104},  {zdx_layout_context, 40},  {zdx_layout_patrec, 32},
               {zdx_layout_op, 12},       {zdx_layout_typecode, 8},  {zdx_layout_bpreg, 1052},
               {zdx_layout_hptab, 1036},  {zdx_layout_uriopt, 122}};
  for (const auto &s : sizes) EXPECT_EQ(zdx_layout_size(s.layout), s.size) << s.layout;
  // Every pointer of the tag block sits where the layout says.
  zdx_tagblock t;
  // Filling with ones tells the field kinds apart: swapping the bytes of an all-ones integer
  // leaves it unchanged, while a field the layout treats as a pointer becomes null.
  std::memset(&t, 0xff, sizeof(t));
  zdx_layout_swap(zdx_layout_tagblock, &t, 1);
  EXPECT_EQ(t.ops, nullptr);
  EXPECT_EQ(t.bitmap2, nullptr);
  EXPECT_EQ(t.sets[15].counter_map, nullptr);
  EXPECT_EQ(t.nops, 0xffffffffu);
  EXPECT_EQ(t.flags, ~uint64_t(0));
}

}  // namespace
