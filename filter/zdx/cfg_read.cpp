// Reader of the compiled filter file: checks, unscrambles and turns the image
// back into the records in place. It never allocates.
#include <openssl/evp.h>

#include <cstring>

#include "zdx.h"

// Walks a byte cursor through one caller-supplied buffer and sets the record pointers to addresses
// inside that buffer, so the buffer has to outlive the configuration. The entry points at the end
// differ only in mode and lead to read_filters, which sets up the shared state R, and then to
// read_body, which does the walk. Blocks must be read in file order, because earlier records hold
// the counts of later ones and marked blocks carry a running sequence number. Bytes are hashed
// before they are swapped, so the digest covers file order and not host order. A read that fails
// part way leaves the buffer partly converted.
int zdx_debug = 0;

namespace {

// State of the read in progress. Once failed is set, vecread, rawread and padread do nothing,
// which lets read_body chain many reads and test the flag once before it relies on the results.
struct reader_state {
  uint8_t *base = nullptr;
  size_t end = 0;  // offset of the end
  size_t pos = 0;
  EVP_MD_CTX *sha = nullptr;
  int digest_on = 0;
  int failed = 0;
};

// One shared instance, so two reads must not overlap. read_filters resets it before and after the
// walk.
reader_state R;

// Adds file bytes to the running digest. Nothing is added while digest_on is 0, and a failing
// update makes the whole read fail.
void feed(size_t from, size_t n) {
  if (R.digest_on && n && EVP_DigestUpdate(R.sha, R.base + from, n) != 1) R.failed = 1;
}

// Zeroes the padding after position and returns the aligned position.
size_t pad(size_t position) {
  // Rounds up to a multiple of 8: position 13 gives 16 and clears three bytes, while 16 stays 16
  // and clears none. Since the clearing comes before hashing, the digest takes padding as zeros
  // whatever the file held.
  size_t aligned = (position + 7) & ~size_t(7);
  if (aligned > R.end) return size_t(-1);
  if (zdx_debug) fprintf(zdc_notes(), "pad @%lx pad=%d\n", (unsigned long)position, int(aligned - position));
  std::memset(R.base + position, 0, aligned - position);
  return aligned;
}

// Checks the block of size bytes at position and its mark; returns the
// position after the mark, or -1.
size_t checkmark(size_t position, size_t size, uint32_t sequence) {
  // Compares by subtraction so that a large size cannot wrap; this needs position to be no greater
  // than R.end, which the callers ensure. A 108-byte block at 200 ends at 308, is padded to 312,
  // has its mark at 312 to 319 and returns 320.
  if (size > R.end - position) return size_t(-1);
  size_t aligned = pad(position + size);
  if (aligned == size_t(-1) || R.end - aligned < 8) return size_t(-1);
  // Block, padding and mark go into the digest together, 120 bytes in the example above.
  feed(position, aligned + 8 - position);
  uint32_t magic = zdx_be32(R.base + aligned);
  uint32_t tag = zdx_be32(R.base + aligned + 4);
  if (zdx_debug) fprintf(zdc_notes(), "check @%lx magic=%x tag=%d\n", (unsigned long)aligned, magic, int(tag));
  // The mark must carry the expected sequence number as well as the magic, so a missing or
  // reordered block is caught even when its size fits.
  if (magic != ZDX_MAGIC || tag != sequence) {
    if (zdx_debug) fprintf(zdc_notes(), "structure integrity check failed at tag %d\n", int(sequence));
    return size_t(-1);
  }
  return aligned + 8;
}

void swap_records(void *start, size_t esize, size_t count, const char *layout) {
  uint8_t *p = static_cast<uint8_t *>(start);
  // Single bytes have no byte order, so pools and bitmaps stay as they are.
  if (esize == 1) return;
  for (size_t k = 0; k < count; k++) zdx_layout_swap(layout, p + k * esize, 0);
}

// Returns the block's start and moves the cursor past its mark; null on a
// defect (R.failed set).
void *vecread(size_t esize, size_t count, const char *layout, size_t &cursor, uint32_t &sequence) {
  if (R.failed) return nullptr;
  if (zdx_debug)
    fprintf(zdc_notes(), "vecread @%lx sz %d n=%d tag %d\n", (unsigned long)cursor, int(esize), int(count),
            int(sequence));
  // Dividing the remaining space avoids overflow in esize * count, which is computed only after
  // this test.
  if (cursor > R.end || (esize && count > (R.end - cursor) / esize)) {
    R.failed = 1;
    return nullptr;
  }
  size_t start = cursor;
  size_t next = checkmark(cursor, esize * count, sequence);
  if (next == size_t(-1)) {
    R.failed = 1;
    return nullptr;
  }
  swap_records(R.base + start, esize, count, layout);
  cursor = next;
  sequence++;
  // An empty block still has a mark and uses up a sequence number, but yields null. Null therefore
  // does not by itself mean failure; R.failed tells the two apart.
  return count ? R.base + start : nullptr;
}

void *ptrread(size_t size, const char *layout, size_t &cursor, uint32_t &sequence) {
  if (zdx_debug) fprintf(zdc_notes(), "ptrread @%lx sz %d tag %d\n", (unsigned long)cursor, int(size), int(sequence));
  return vecread(size, 1, layout, cursor, sequence);
}

// An unmarked run of count records (pools, pairs, pattern tables).
void *rawread(size_t esize, size_t count, const char *layout, size_t &cursor) {
  // Works like vecread but expects no mark, uses no sequence number and skips no padding. Where
  // padding follows, the caller must call padread.
  if (R.failed) return nullptr;
  if (cursor > R.end || (esize && count > (R.end - cursor) / esize)) {
    R.failed = 1;
    return nullptr;
  }
  size_t start = cursor;
  feed(start, esize * count);
  swap_records(R.base + start, esize, count, layout);
  cursor += esize * count;
  return count ? R.base + start : nullptr;
}

void padread(size_t &cursor) {
  if (R.failed) return;
  size_t aligned = pad(cursor);
  if (aligned == size_t(-1)) {
    R.failed = 1;
    return;
  }
  // The padding, by now zeroed, is hashed too, so that the digest has no gap between an unmarked
  // run and what follows it.
  feed(cursor, aligned - cursor);
  cursor = aligned;
}

// The tag and packet blocks are read whole even in mini mode, so they arrive with counts and
// pointers for sections a mini image does not hold. Counts are zeroed along with the pointers so
// that loops over those sections do not run.
void clear_after_mini(zdx_tagblock *tag, zdx_pktblock *pkt) {
  tag->strpool = nullptr;
  tag->strpool_len = 0;
  tag->npairs = 0;
  tag->pairs = nullptr;
  tag->uriopt_len = 0;
  tag->uriopt = nullptr;
  tag->event_first = nullptr;
  tag->nevents = 0;
  tag->eventrules = nullptr;
  tag->neventrules = 0;
  tag->typecode = nullptr;
  tag->ntypecode = 0;
  tag->ops = nullptr;
  tag->nops = 0;
  tag->bytesets = nullptr;
  tag->nbytesets = 0;
  tag->bpregs = nullptr;
  tag->nbpregs = 0;
  tag->hptabs = nullptr;
  tag->nhptabs = 0;
  tag->nfilters = 0;
  tag->filters = nullptr;
  tag->ntags = 0;
  // Not in the mini part either; never leave them pointing at file junk.
  pkt->strpool = nullptr;
  pkt->strpool_len = 0;
  pkt->users = nullptr;
  pkt->nusers = 0;
  for (auto &s : tag->sets) {
    s.full_table = s.sparse_index = s.branch_table = s.fail_table = s.first_rule = s.counter_map = nullptr;
    s.rules = nullptr;
    s.rule_state = nullptr;
  }
}

int read_body(int mini, bool check_mid, uint8_t kept[20]) {
  zdx_config *cfg = reinterpret_cast<zdx_config *>(R.base);
  size_t cur = 0;
  uint32_t seq = 1;

  // Header and mark 1, in clear.
  if (R.end < ZDX_HEADER_SIZE + 8) return -1;
  // The header is hashed and checked before it is swapped. It uses sequence number 1, so micro_in
  // expects 2, micro_out 3, logrules 4, the tag block 5 and the packet block 6.
  size_t next = checkmark(0, ZDX_HEADER_SIZE, seq);
  if (next == size_t(-1)) return -1;
  zdx_layout_swap(zdx_layout_config, cfg, 0);
  cur = next;
  seq++;

  // In a full image the last four bytes are an end mark in clear, already tested by read_filters.
  // A mini image is unscrambled right to its end, including its closing mark.
  size_t scramble_end = mini ? R.end : R.end - 4;
  zdx_scramble key;
  zdx_scramble_start(&key);
  for (size_t i = cur; i < scramble_end; i++) R.base[i] = zdx_unscramble_byte(&key, R.base[i]);

  cfg->micro_in = static_cast<zdx_microtable *>(vecread(ZDX_MICRO_SIZE, cfg->nmicro, zdx_layout_micro, cur, seq));
  cfg->micro_out = static_cast<zdx_microtable *>(vecread(ZDX_MICRO_SIZE, cfg->nmicro, zdx_layout_micro, cur, seq));
  cfg->logrules = static_cast<zdx_logrule *>(vecread(ZDX_LOGRULE_SIZE, cfg->nlogrules, zdx_layout_logrule, cur, seq));
  // The tag and packet blocks, with their marks, stay out of the digest but still have their marks
  // checked. Hashing must resume before the next block, or the final comparison would fail.
  R.digest_on = 0;
  zdx_tagblock *tag = static_cast<zdx_tagblock *>(ptrread(ZDX_TAGBLOCK_SIZE, zdx_layout_tagblock, cur, seq));
  zdx_pktblock *pkt = static_cast<zdx_pktblock *>(ptrread(ZDX_PKTBLOCK_SIZE, zdx_layout_pktblock, cur, seq));
  R.digest_on = 1;
  // Needed before tag and pkt are dereferenced, since both are null after a failed read.
  if (R.failed) return -1;
  cfg->tag = tag;
  cfg->pkt = pkt;

  const char *w = zdx_layout_words;
  // From here the counts come from the two blocks just read. The order of these calls is the file
  // layout; moving one breaks both the cursor and the sequence numbers.
  tag->apptype_first = static_cast<uint32_t *>(vecread(4, tag->napptypes, w, cur, seq));
  tag->apptype_nfilters = static_cast<uint32_t *>(vecread(4, tag->napptypes, w, cur, seq));
  tag->apptype_nvars = static_cast<uint32_t *>(vecread(4, tag->napptypes, w, cur, seq));
  tag->global_init = static_cast<uint32_t *>(vecread(4, tag->nglobals, w, cur, seq));
  tag->contypes = static_cast<zdx_contype *>(vecread(36, tag->ncontypes, zdx_layout_contype, cur, seq));
  tag->dynports = static_cast<uint32_t *>(vecread(4, tag->ndynports, w, cur, seq));
  pkt->ifcfgs = static_cast<zdx_ifcfg *>(vecread(ZDX_IFCFG_SIZE, pkt->nifcfgs, zdx_layout_ifcfg, cur, seq));
  pkt->pfilters = static_cast<zdx_pktfilter *>(vecread(144, pkt->npfilters, zdx_layout_pktfilter, cur, seq));
  pkt->schedules = static_cast<zdx_schedule *>(vecread(24, pkt->nschedules, zdx_layout_schedule, cur, seq));
  pkt->macs = static_cast<zdx_macentry *>(vecread(10, pkt->nmacs, zdx_layout_mac, cur, seq));
  pkt->ports = static_cast<zdx_portentry *>(vecread(4, pkt->nports, zdx_layout_port, cur, seq));
  pkt->ipranges = static_cast<zdx_iprange *>(vecread(36, pkt->nipranges, zdx_layout_ipentry, cur, seq));
  pkt->ipaddrs = static_cast<zdx_ipaddr *>(vecread(36, pkt->nipaddrs, zdx_layout_ipentry, cur, seq));
  tag->contexts = static_cast<zdx_context *>(vecread(40, tag->ncontexts, zdx_layout_context, cur, seq));
  tag->bitmap1 = static_cast<uint8_t *>(vecread(32, 256, zdx_layout_bytes, cur, seq));
  tag->bitmap2 = static_cast<uint8_t *>(vecread(32, 256, zdx_layout_bytes, cur, seq));
  if (R.failed) return -1;
  tag->cleared = 0;

  if (mini) {
    clear_after_mini(tag, pkt);
    // The digest spans the full image, so it cannot be compared here. The kept value goes back
    // into the header field that read_filters zeroed.
    std::memcpy(cfg->digest, kept, 20);
    return 0;
  }

  // This middle mark is a bare magic without a sequence number, so seq does not advance. With
  // check_mid false its value is not compared, but its four bytes must exist and are hashed.
  if (R.end - cur < 4 || (check_mid && zdx_be32(R.base + cur) != ZDX_MAGIC)) return -1;
  feed(cur, 4);
  cur += 4;
  // Offset just past the middle mark, where the part shared with a mini image ends.
  cfg->mini_size = uint32_t(cur);

  pkt->strpool = static_cast<uint8_t *>(rawread(1, pkt->strpool_len, zdx_layout_bytes, cur));
  padread(cur);
  pkt->users = static_cast<zdx_userentry *>(vecread(16, pkt->nusers, zdx_layout_user, cur, seq));
  // Tested before the casts below, which would turn a negative count into a huge size.
  if (tag->strpool_len < 0 || tag->npairs < 0) return -1;
  tag->strpool = static_cast<uint8_t *>(rawread(1, size_t(tag->strpool_len), zdx_layout_bytes, cur));
  padread(cur);
  tag->pairs = static_cast<uint32_t *>(rawread(4, size_t(tag->npairs) * 2, w, cur));
  // The length selects the form: exactly ZDX_URIOPT_SIZE is one record that needs swapping, any
  // other length is plain bytes, and zero gives null.
  if (tag->uriopt_len == ZDX_URIOPT_SIZE)
    tag->uriopt = static_cast<uint8_t *>(rawread(ZDX_URIOPT_SIZE, 1, zdx_layout_uriopt, cur));
  else
    tag->uriopt = static_cast<uint8_t *>(rawread(1, tag->uriopt_len, zdx_layout_bytes, cur));
  padread(cur);
  tag->event_first = static_cast<uint32_t *>(vecread(4, tag->nevents, w, cur, seq));
  tag->eventrules = static_cast<zdx_eventrule *>(vecread(32, tag->neventrules, zdx_layout_patrec, cur, seq));
  tag->ops = static_cast<zdx_op *>(vecread(12, tag->nops, zdx_layout_op, cur, seq));
  tag->typecode = static_cast<zdx_typecode *>(vecread(8, tag->ntypecode, zdx_layout_typecode, cur, seq));
  tag->bytesets = static_cast<zdx_byteset *>(vecread(256, tag->nbytesets, zdx_layout_bytes, cur, seq));
  tag->bpregs = static_cast<zdx_bpreg *>(vecread(1052, tag->nbpregs, zdx_layout_bpreg, cur, seq));
  tag->hptabs = static_cast<zdx_hptab *>(vecread(1036, tag->nhptabs, zdx_layout_hptab, cur, seq));
  tag->filters = static_cast<zdx_fltrec *>(vecread(104, tag->nfilters, zdx_layout_fltrec, cur, seq));
  if (R.failed) return -1;

  // Bounds ntags before it serves as an index into tag->sets.
  if (tag->ntags > ZDX_NTAGS) return -1;
  // The file's bytes in the table pointers of sets without tables mean
  // nothing: every one is rebuilt below or left null.
  for (auto &s : tag->sets) {
    s.full_table = s.sparse_index = s.branch_table = s.fail_table = s.first_rule = s.counter_map = nullptr;
    s.rules = nullptr;
    s.rule_state = nullptr;
  }
  for (uint32_t t = 0; t < tag->ntags; t++) {
    zdx_patset &s = tag->sets[t];
    // A set without states takes no space in the file, so the cursor stays put and its pointers
    // remain null.
    if (s.total_states == 0) continue;
    // With 10 rule entries and 2 extra rules this is 13, so rules takes 13 * 32 = 416 bytes and
    // rule_state 13 * 4 = 52 words.
    size_t nrules = size_t(s.rule_entries) + s.extra_rules + 1;
    // One row of 256 entries per full state; 3 states take 768 words. The cast widens the count
    // before multiplying.
    s.full_table = static_cast<int32_t *>(rawread(4, size_t(s.full_states) * 256, w, cur));
    s.sparse_index = static_cast<int32_t *>(rawread(4, s.compressed_states, w, cur));
    s.branch_table = static_cast<int32_t *>(rawread(4, s.branch_count, w, cur));
    s.fail_table = static_cast<int32_t *>(rawread(4, s.total_states, w, cur));
    s.first_rule = static_cast<int32_t *>(rawread(4, s.total_states, w, cur));
    s.rules = static_cast<zdx_patrec *>(rawread(32, nrules, zdx_layout_patrec, cur));
    s.rule_state = static_cast<zdx_rulestate *>(rawread(4, nrules * 4, w, cur));
    s.counter_map = static_cast<int32_t *>(rawread(4, size_t(s.counter_total) + 1, w, cur));
    if (R.failed) return -1;
  }
  // The final mark is all that may follow.
  if (cur != R.end - 4) return -1;

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (EVP_DigestFinal_ex(R.sha, md, &mdlen) != 1 || mdlen != 20) return -1;
  if (R.failed) return -1;
  // The computed digest matches only if it was built over unscrambled bytes with a zeroed digest
  // field and zeroed padding. The closing four bytes are not part of it.
  if (std::memcmp(md, kept, 20) != 0) {
    if (zdx_debug) fprintf(zdc_notes(), "HASH check failed");
    return -1;
  }
  std::memcpy(cfg->digest, kept, 20);
  return 0;
}

int read_filters(size_t length, void *buffer, int mini, bool check_mid) {
  uint8_t *b = static_cast<uint8_t *>(buffer);
  // Returns -28 for a missing end mark, before the buffer is changed; other failures here give -1.
  if (!mini && (length < 4 || zdx_be32(b + length - 4) != ZDX_MAGIC)) return -28;
  if (length < ZDX_HEADER_SIZE + 8) return -1;
  R = reader_state{};
  R.base = b;
  R.end = length;
  uint8_t kept[20];
  // The digest field at offset 28 is saved and then zeroed, because the header is hashed with
  // zeros in its place.
  std::memcpy(kept, b + 28, 20);
  std::memset(b + 28, 0, 20);
  R.sha = EVP_MD_CTX_new();
  if (!R.sha || EVP_DigestInit_ex(R.sha, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(R.sha);
    R = reader_state{};
    return -1;
  }
  R.digest_on = 1;
  int rc = read_body(mini, check_mid, kept);
  EVP_MD_CTX_free(R.sha);
  R = reader_state{};
  return rc;
}

}  // namespace

int zdx_read_filters_gen(size_t length, void *buffer, int mini) { return read_filters(length, buffer, mini, true); }

int zdx_read_filters(size_t length, void *buffer) { return zdx_read_filters_gen(length, buffer, 0); }

// Same as a full read, except that the value of the middle mark is not compared.
int zdx_read_filters_preload(size_t length, void *buffer) { return read_filters(length, buffer, 0, false); }

int zdx_read_filters_mini(size_t length, void *buffer) {
  int rc = zdx_read_filters_gen(length, buffer, 1);
  // This end mark is readable only after unscrambling, so it is tested last; on -28 the buffer has
  // already been converted. A zero rc also guarantees that length is large enough for the
  // subtraction.
  if (rc == 0 && zdx_be32(static_cast<uint8_t *>(buffer) + length - 4) != ZDX_MAGIC) return -28;
  return rc;
}
