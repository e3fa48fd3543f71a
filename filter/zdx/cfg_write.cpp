// Writer of the compiled filter file.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pinfo.h"
#include "zdx.h"
#include "zdx_file.h"

namespace {

// State of the one write in progress, shared by the helpers below. zdx_write_filters resets it on
// entry and again before returning, so two writes must not overlap. pos counts the bytes that
// reached the stream and drives the alignment in pad. error stays set once raised and decides the
// return code.
struct writer_state {
  EVP_MD_CTX *sha = nullptr;
  int digest_on = 0;
  int scramble_on = 0;
  zdx_scramble key{};
  unsigned long pos = 0;
  int error = 0;
  std::vector<uint8_t> buf;
};

writer_state W;

}  // namespace

// Feeds the plain bytes to the digest first and scrambles them second, so the hash covers the
// unscrambled content even where the file holds scrambled bytes. It returns a byte count, not an
// element count as fwrite does. A short write also raises W.error, so callers can ignore the
// result.
size_t obfwrite(const void *data, size_t size, size_t count, FILE *stream) {
  size_t n = size * count;
  if (n == 0) return 0;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (W.digest_on && W.sha && EVP_DigestUpdate(W.sha, p, n) != 1) W.error = 1;
  size_t written;
  if (W.scramble_on) {
    W.buf.resize(n);
    for (size_t i = 0; i < n; i++) W.buf[i] = zdx_scramble_byte(&W.key, p[i]);
    written = fwrite(W.buf.data(), 1, n, stream);
  } else {
    written = fwrite(p, 1, n, stream);
  }
  // pos advances by what fwrite accepted, not by what was asked for, so it follows the stream when
  // a write falls short.
  W.pos += written;
  if (written != n) {
    fprintf(stderr, "obfwrite %ld*%ld bytes, but only %ld was written\n", long(size), long(count), long(written));
    W.error = 1;
  }
  return written;
}

// Fills with zeros up to the next multiple of 8. At pos 13 the low bits are 5, so 3 zeros follow;
// at pos 16 the outer mask turns 8 into 0 and nothing is written. The padding goes through
// obfwrite, so it is hashed and scrambled under the same switches as the data around it.
void pad(FILE *stream) {
  static const uint8_t zeros[8] = {0};
  size_t n = (8 - (W.pos & 7)) & 7;
  if (n) obfwrite(zeros, 1, n, stream);
}

// The magic and the sequence number, both big-endian. At 8 bytes the mark keeps the alignment that
// pad has just set.
void mark(FILE *stream, uint32_t sequence) {
  uint8_t m[8];
  zdx_put_be32(m, ZDX_MAGIC);
  zdx_put_be32(m + 4, sequence);
  obfwrite(m, 1, 8, stream);
}

// Records in file order, a chunk of whole elements at a time; a missing array
// with a nonzero count is written as zeros.
void recwrite(const void *array, size_t esize, size_t count, const char *layout, FILE *stream) {
  if (esize == 0 || count == 0) return;
  // A chunk stays within 65536 bytes unless a single element is larger, which then goes alone.
  // With 1052-byte elements per is 62 and a full chunk is 65224 bytes.
  const size_t per = esize >= 65536 ? 1 : 65536 / esize;
  std::vector<uint8_t> chunk;
  const uint8_t *src = static_cast<const uint8_t *>(array);
  for (size_t done = 0; done < count;) {
    size_t n = count - done < per ? count - done : per;
    chunk.assign(n * esize, 0);
    if (src) {
      std::memcpy(chunk.data(), src + done * esize, n * esize);
      // Elements are converted inside the chunk, so the caller's array keeps its in-memory form.
      for (size_t k = 0; k < n; k++) zdx_layout_swap(layout, chunk.data() + k * esize, 1);
    }
    obfwrite(chunk.data(), esize, n, stream);
    done += n;
  }
}

// The common frame of an array: elements, padding to 8, then a mark whose number is advanced for
// the caller. Padding and mark also follow a count of 0, so the numbering does not depend on which
// arrays are empty.
void vecwrite(const void *array, size_t esize, size_t count, const char *layout, FILE *stream, uint32_t &sequence) {
  recwrite(array, esize, count, layout, stream);
  pad(stream);
  mark(stream, sequence);
  sequence++;
}

void ptrwrite(const void *record, size_t size, const char *layout, FILE *stream, uint32_t &sequence) {
  vecwrite(record, size, 1, layout, stream, sequence);
}

namespace {

// The struct is written whole, so the caller has to clear its pointer fields first.
void write_header(const zdx_config *cfg, FILE *out, uint32_t &seq) {
  ptrwrite(cfg, sizeof(*cfg), zdx_layout_config, out, seq);
}

// Both micro tables share the count nmicro, so a null table beside a filled one still takes its
// full room, as zeros.
void write_micro_and_logs(const zdx_config *cfg, zdx_microtable *in, zdx_microtable *outb, zdx_logrule *logs, FILE *out,
                          uint32_t &seq) {
  vecwrite(in, ZDX_MICRO_SIZE, cfg->nmicro, zdx_layout_micro, out, seq);
  vecwrite(outb, ZDX_MICRO_SIZE, cfg->nmicro, zdx_layout_micro, out, seq);
  vecwrite(logs, ZDX_LOGRULE_SIZE, cfg->nlogrules, zdx_layout_logrule, out, seq);
}

// The arrays these two structs point to follow later. The caller switches the digest off around
// this call, so the structs, their padding and their marks stay outside the hash.
void write_blocks(const zdx_tagblock *tag, const zdx_pktblock *pkt, FILE *out, uint32_t &seq) {
  ptrwrite(tag, sizeof(*tag), zdx_layout_tagblock, out, seq);
  ptrwrite(pkt, sizeof(*pkt), zdx_layout_pktblock, out, seq);
}

// The order of these calls is the file format, and the marks are numbered along it, so a moved or
// added line changes the number of the marks after it. The literal sizes must match the structs in
// memory as well as the layouts, because recwrite steps through the source by esize.
void write_mini_arrays(const zdx_tagblock *tag, const zdx_pktblock *pkt, FILE *out, uint32_t &seq) {
  const char *w = zdx_layout_words;
  vecwrite(tag->apptype_first, 4, tag->napptypes, w, out, seq);
  vecwrite(tag->apptype_nfilters, 4, tag->napptypes, w, out, seq);
  vecwrite(tag->apptype_nvars, 4, tag->napptypes, w, out, seq);
  vecwrite(tag->global_init, 4, tag->nglobals, w, out, seq);
  vecwrite(tag->contypes, 36, tag->ncontypes, zdx_layout_contype, out, seq);
  vecwrite(tag->dynports, 4, tag->ndynports, w, out, seq);
  vecwrite(pkt->ifcfgs, ZDX_IFCFG_SIZE, pkt->nifcfgs, zdx_layout_ifcfg, out, seq);
  vecwrite(pkt->pfilters, 144, pkt->npfilters, zdx_layout_pktfilter, out, seq);
  vecwrite(pkt->schedules, 24, pkt->nschedules, zdx_layout_schedule, out, seq);
  vecwrite(pkt->macs, 10, pkt->nmacs, zdx_layout_mac, out, seq);
  vecwrite(pkt->ports, 4, pkt->nports, zdx_layout_port, out, seq);
  vecwrite(pkt->ipranges, 36, pkt->nipranges, zdx_layout_ipentry, out, seq);
  vecwrite(pkt->ipaddrs, 36, pkt->nipaddrs, zdx_layout_ipentry, out, seq);
  vecwrite(tag->contexts, 40, tag->ncontexts, zdx_layout_context, out, seq);
  // The bitmaps have no count field: 256 rows of 32 bytes, 8192 in all, are written even when the
  // pointer is null.
  vecwrite(tag->bitmap1, 32, 256, zdx_layout_bytes, out, seq);
  vecwrite(tag->bitmap2, 32, 256, zdx_layout_bytes, out, seq);
}

// Carries no sequence number, so seq stays put. The mark before it ended on a multiple of 8, so
// the pools begin 4 bytes past one and the next pad evens that out.
void write_mid_mark(FILE *out) {
  uint8_t m[4];
  zdx_put_be32(m, ZDX_MAGIC);
  obfwrite(m, 1, 4, out);
}

void write_pools(const zdx_tagblock *tag, const zdx_pktblock *pkt, FILE *out, uint32_t &seq) {
  recwrite(pkt->strpool, 1, pkt->strpool_len, zdx_layout_bytes, out);
  pad(out);
  vecwrite(pkt->users, 16, pkt->nusers, zdx_layout_user, out, seq);
  // strpool_len is signed; a value of zero or below writes nothing instead of turning into a huge
  // size_t.
  recwrite(tag->strpool, 1, tag->strpool_len > 0 ? size_t(tag->strpool_len) : 0, zdx_layout_bytes, out);
  pad(out);
  // npairs counts pairs, so twice as many 4-byte words go out: one pair is 8 bytes.
  recwrite(tag->pairs, 4, tag->npairs > 0 ? size_t(tag->npairs) * 2 : 0, zdx_layout_words, out);
  // An option block of the full size is converted by its field layout. One of another length goes
  // out under the byte layout, and a length of 0 writes nothing.
  if (tag->uriopt_len == ZDX_URIOPT_SIZE)
    recwrite(tag->uriopt, ZDX_URIOPT_SIZE, 1, zdx_layout_uriopt, out);
  else
    recwrite(tag->uriopt, 1, tag->uriopt_len, zdx_layout_bytes, out);
  pad(out);
}

void write_code_arrays(const zdx_tagblock *tag, FILE *out, uint32_t &seq) {
  vecwrite(tag->event_first, 4, tag->nevents, zdx_layout_words, out, seq);
  vecwrite(tag->eventrules, 32, tag->neventrules, zdx_layout_patrec, out, seq);
  vecwrite(tag->ops, 12, tag->nops, zdx_layout_op, out, seq);
  vecwrite(tag->typecode, 8, tag->ntypecode, zdx_layout_typecode, out, seq);
  vecwrite(tag->bytesets, 256, tag->nbytesets, zdx_layout_bytes, out, seq);
  vecwrite(tag->bpregs, 1052, tag->nbpregs, zdx_layout_bpreg, out, seq);
  vecwrite(tag->hptabs, 1036, tag->nhptabs, zdx_layout_hptab, out, seq);
  vecwrite(tag->filters, 104, tag->nfilters, zdx_layout_fltrec, out, seq);
}

// These tables follow one another without padding or marks, so a reader has to work out each size
// from the counts stored in the tag block.
void write_pattern_sets(const zdx_tagblock *tag, FILE *out) {
  for (uint32_t t = 0; t < tag->ntags && t < ZDX_NTAGS; t++) {
    const zdx_patset &s = tag->sets[t];
    if (s.total_states == 0) continue;
    // One record more than the two counts is stored: 3 entries and 1 extra give 5 records, hence
    // 160 bytes of rules and 80 bytes of rule_state. store_pattern_sets sizes its buffers by the
    // same sum, so the two must change together.
    size_t nrules = size_t(s.rule_entries) + s.extra_rules + 1;
    recwrite(s.full_table, 4, size_t(s.full_states) * 256, zdx_layout_words, out);
    recwrite(s.sparse_index, 4, s.compressed_states, zdx_layout_words, out);
    recwrite(s.branch_table, 4, s.branch_count, zdx_layout_words, out);
    recwrite(s.fail_table, 4, s.total_states, zdx_layout_words, out);
    recwrite(s.first_rule, 4, s.total_states, zdx_layout_words, out);
    recwrite(s.rules, 32, nrules, zdx_layout_patrec, out);
    recwrite(s.rule_state, 4, nrules * 4, zdx_layout_words, out);
    recwrite(s.counter_map, 4, size_t(s.counter_total) + 1, zdx_layout_words, out);
  }
}

}  // namespace

// ---------------------------------------------------------------- parse state to record

namespace {

// Uses calloc because zdx_free_tagblock and zdx_free_pktblock release these blocks with free. A
// request for 0 elements still allocates one.
template <typename T>
T *alloc_zero(size_t n) {
  void *p = calloc(n ? n : 1, sizeof(T));
  if (!p) zdx_nomem();
  return static_cast<T *>(p);
}

// A malloc'd copy of a vector, in the element type the block declares.
template <typename D, typename T>
D *heap_array(const std::vector<T> &v, size_t n) {
  if (n == 0) return nullptr;  // an empty array is written as its mark alone
  // n may exceed the length of the vector, and the tail then stays zero; a longer vector is cut at
  // n. The cast to D converts nothing, so T and D must agree in size and field layout.
  T *p = alloc_zero<T>(n);
  if (!v.empty()) std::memcpy(static_cast<void *>(p), v.data(), std::min(n, v.size()) * sizeof(T));
  return reinterpret_cast<D *>(p);
}

template <typename D, typename T>
D *heap_array(const std::vector<T> &v) {
  return heap_array<D>(v, v.size());
}

void store_pattern_sets(zdx_pinfo *pi, zdx_tagblock *t) {
  for (int k = 0; k < ZDX_NTAGS; k++) {
    const zdc_pset_t &s = pi->psets[k];
    zdx_patset &d = t->sets[k];
    // Clearing first leaves null pointers in a set without states, which the writer skips and free
    // accepts.
    d = zdx_patset{};
    if (s.total_states == 0) continue;
    size_t nrules = size_t(s.rule_entries) + s.extra_rules + 1;
    d.full_table = heap_array<int32_t>(s.full_table, size_t(s.full_states) * 256);
    d.sparse_index = heap_array<int32_t>(s.sparse_index, s.compressed_states);
    d.branch_table = heap_array<int32_t>(s.branch_table, s.branch_count);
    d.branch_count = s.branch_count;
    d.fail_table = heap_array<int32_t>(s.fail_table, s.total_states);
    d.total_states = s.total_states;
    d.first_rule = heap_array<int32_t>(s.first_rule, s.total_states);
    d.rules = heap_array<zdx_patrec>(s.rules, nrules);
    // No source is copied here: the states start as zeros, 16 bytes a rule, matching the four
    // words per rule that write_pattern_sets writes.
    d.rule_state = reinterpret_cast<zdx_rulestate *>(alloc_zero<uint8_t>(nrules * 16));
    d.counter_map = heap_array<int32_t>(s.counter_map, size_t(s.counter_total) + 1);
    d.counter_total = s.counter_total;
    d.rule_entries = s.rule_entries;
    d.extra_rules = s.extra_rules;
    d.counter_base = s.counter_base;
    d.compressed_states = s.compressed_states;
    d.firstoneway = s.firstoneway;
    d.firstmatching = s.firstmatching;
    d.full_states = s.full_states;
  }
}

// Each bitmap row is four 64-bit words; the file holds them big-endian.
uint8_t *bitmap_bytes(const uint64_t rows[256][4]) {
  uint8_t *b = alloc_zero<uint8_t>(ZDX_BITMAP_SIZE);
  // Shifting by 56 down to 0 puts the top byte first on any host. Row 2, word 1 starts at byte 72.
  for (int r = 0; r < 256; r++)
    for (int w = 0; w < 4; w++)
      for (int k = 0; k < 8; k++) b[r * 32 + w * 8 + k] = uint8_t(rows[r][w] >> (56 - 8 * k));
  return b;
}

}  // namespace

// Turns the parse result into heap blocks hung on cfg. The vectors in pi are copied, not moved,
// and the copies belong to cfg until zdx_write_filters takes them over and frees them.
void zdx_store_record(zdx_pinfo *pi) {
  zdx_config *cfg = pi->cfg;
  zdx_tagblock *t = alloc_zero<zdx_tagblock>(1);
  zdx_pktblock *p = alloc_zero<zdx_pktblock>(1);
  cfg->tag = t;
  cfg->pkt = p;

  t->ntags = uint32_t(pi->max_tag + 1);
  store_pattern_sets(pi, t);
  t->napptypes = uint32_t(pi->apptype_count);
  t->apptype_first = heap_array<uint32_t>(pi->type_first, t->napptypes);
  t->apptype_nfilters = heap_array<uint32_t>(pi->type_nfilters, t->napptypes);
  t->apptype_nvars = heap_array<uint32_t>(pi->type_nvars, t->napptypes);
  t->nglobals = uint32_t(pi->nglobals);
  t->global_init = alloc_zero<uint32_t>(t->nglobals);
  t->ncontypes = uint32_t(pi->contypes.size());
  t->contypes = heap_array<zdx_contype>(pi->contypes);
  // The first-record index area is written as bytes: big-endian words.
  for (int a = 0; a < 256; a++) zdx_put_be32(t->apptype_index + 4 * a, uint32_t(pi->app_first[a]));
  // Counts words, not ports: dport_list holds an external type id and a port number in turn, so
  // two dynamic ports give 4.
  t->ndynports = uint32_t(pi->dport_list.size());
  t->dynports = heap_array<uint32_t>(pi->dport_list);
  t->nfilters = uint32_t(pi->filters.size());
  t->filters = heap_array<zdx_fltrec>(pi->filters);
  t->strpool_len = int32_t(pi->pool.size());
  t->strpool = heap_array<uint8_t>(pi->pool);
  std::memcpy(t->logbands, pi->logbands, sizeof(t->logbands));
  t->npairs = 1;
  t->pairs = alloc_zero<uint32_t>(2);
  t->pairs[0] = 1;
  t->pairs[1] = 0;
  t->uriopt_len = ZDX_URIOPT_SIZE;
  t->uriopt = alloc_zero<uint8_t>(ZDX_URIOPT_SIZE);
  // Copied in host order; the conversion happens at write time, because uriopt_len is the full
  // size. apptype_index above differs in that its words are big-endian already.
  std::memcpy(t->uriopt, &pi->urioptions, ZDX_URIOPT_SIZE);
  t->nevents = uint32_t(pi->first_event.size());
  t->event_first = heap_array<uint32_t>(pi->first_event);
  t->neventrules = uint32_t(pi->event_rules.size());
  t->eventrules = heap_array<zdx_eventrule>(pi->event_rules);
  t->ntypecode = uint32_t(pi->typecode.size());
  t->typecode = heap_array<zdx_typecode>(pi->typecode);
  t->nops = uint32_t(pi->ops.size());
  t->ops = heap_array<zdx_op>(pi->ops);
  t->nbytesets = uint32_t(pi->bytesets.size());
  t->bytesets = heap_array<zdx_byteset>(pi->bytesets);
  t->nbpregs = uint32_t(pi->bptab.size());
  t->bpregs = heap_array<zdx_bpreg>(pi->bptab);
  t->nhptabs = uint32_t(pi->hptab.size());
  t->hptabs = heap_array<zdx_hptab>(pi->hptab);
  t->ncontexts = uint32_t(pi->contexts.size());
  t->contexts = heap_array<zdx_context>(pi->contexts);
  t->bitmap1 = bitmap_bytes(pi->bitmap1);
  t->bitmap2 = bitmap_bytes(pi->bitmap2);
  t->flags = pi->tagflags;

  p->nifcfgs = uint32_t(pi->ifcfg_table.size());
  p->ifcfgs = heap_array<zdx_ifcfg>(pi->ifcfg_table);
  p->strpool_len = uint32_t(pi->pktpool.size());
  p->strpool = heap_array<uint8_t>(pi->pktpool);
  p->npfilters = uint32_t(pi->pfilters.size());
  p->pfilters = heap_array<zdx_pktfilter>(pi->pfilters);
  p->nschedules = uint32_t(pi->schedules.size());
  p->schedules = heap_array<zdx_schedule>(pi->schedules);
  p->nmacs = uint32_t(pi->macs.size());
  p->macs = heap_array<zdx_macentry>(pi->macs);
  p->nusers = uint32_t(pi->users.size());
  p->users = heap_array<zdx_userentry>(pi->users);
  p->nports = uint32_t(pi->ports.size());
  p->ports = heap_array<zdx_portentry>(pi->ports);
  p->nipranges = uint32_t(pi->ipranges.size());
  p->ipranges = heap_array<zdx_iprange>(pi->ipranges);
  p->nipaddrs = uint32_t(pi->ipaddrs.size());
  p->ipaddrs = heap_array<zdx_ipaddr>(pi->ipaddrs);
  free(cfg->logrules);
  cfg->nlogrules = uint32_t(pi->logrules.size());
  cfg->logrules = heap_array<zdx_logrule>(pi->logrules);
}

// Walks the whole sets array, not just ntags entries; the null pointers of unused sets are ignored
// by free.
void zdx_free_tagblock(zdx_tagblock *tag) {
  if (!tag) return;
  for (auto &s : tag->sets) {
    free(s.full_table);
    free(s.sparse_index);
    free(s.branch_table);
    free(s.fail_table);
    free(s.first_rule);
    free(s.rules);
    free(s.rule_state);
    free(s.counter_map);
  }
  free(tag->apptype_first);
  free(tag->apptype_nfilters);
  free(tag->apptype_nvars);
  free(tag->global_init);
  free(tag->contypes);
  free(tag->dynports);
  free(tag->filters);
  free(tag->strpool);
  free(tag->pairs);
  free(tag->uriopt);
  free(tag->event_first);
  free(tag->eventrules);
  free(tag->typecode);
  free(tag->ops);
  free(tag->bytesets);
  free(tag->bpregs);
  free(tag->hptabs);
  free(tag->contexts);
  free(tag->bitmap1);
  free(tag->bitmap2);
  free(tag);
}

void zdx_free_pktblock(zdx_pktblock *pkt) {
  if (!pkt) return;
  free(pkt->ifcfgs);
  free(pkt->pfilters);
  free(pkt->schedules);
  free(pkt->macs);
  free(pkt->strpool);
  free(pkt->users);
  free(pkt->ports);
  free(pkt->ipranges);
  free(pkt->ipaddrs);
  free(pkt);
}

// Takes over the arrays and blocks hung on cfg: they are freed whether the write succeeds or
// fails, and cfg is left with null pointers, so it must be filled again before another write. out
// must be seekable, with the filter file starting at offset 0. Returns 0, or -1 if a step set
// W.error.
int zdx_write_filters(zdx_config *cfg, FILE *out) {
  W = writer_state{};
  int sha_failed = 0;
  W.sha = EVP_MD_CTX_new();
  // A digest failure does not stop the write: the data still goes out, and the failure branch near
  // the end turns the result into -1.
  if (!W.sha || EVP_DigestInit_ex(W.sha, EVP_sha1(), nullptr) != 1) {
    fprintf(stderr, "failed to initialize sha\n");
    sha_failed = 1;
  }

  // Kept in locals because the fields are cleared before the header is written, which keeps heap
  // addresses out of the header and out of the hash.
  zdx_microtable *micro_in = cfg->micro_in, *micro_out = cfg->micro_out;
  zdx_logrule *logs = cfg->logrules;
  zdx_pktblock *pkt = cfg->pkt;
  zdx_tagblock *tag = cfg->tag;
  zdx_pktblock empty_pkt{};
  zdx_tagblock *empty_tag = nullptr;
  if (!tag) {
    empty_tag = static_cast<zdx_tagblock *>(calloc(1, sizeof(zdx_tagblock)));
    if (!empty_tag) {
      fprintf(stderr, "memory allocation failur\n");
      exit(1);
    }
  }
  const zdx_tagblock *t = tag ? tag : empty_tag;
  const zdx_pktblock *p = pkt ? pkt : &empty_pkt;

  cfg->revision = ZDX_REVISION;
  cfg->release[0] = ZDX_REL1;
  cfg->release[1] = ZDX_REL2;
  cfg->release[2] = ZDX_REL3;
  cfg->release[3] = ZDX_REL4;
  cfg->pad24 = 0;
  // The header is hashed with this field at zero and the real value is patched in afterwards, so a
  // check of the file has to zero it as well.
  std::memset(cfg->digest, 0, sizeof(cfg->digest));
  cfg->mini_size = 0;
  cfg->micro_in = cfg->micro_out = nullptr;
  cfg->logrules = nullptr;
  cfg->pkt = nullptr;
  cfg->tag = nullptr;
  if (tag) tag->magic = ZDX_MAGIC;
  if (empty_tag) empty_tag->magic = ZDX_MAGIC;

  uint32_t seq = 1;
  W.digest_on = 1;
  write_header(cfg, out, seq);

  // The header and its mark are already out, unscrambled; scrambling covers what follows up to the
  // closing magic.
  W.scramble_on = 1;
  zdx_scramble_start(&W.key);
  write_micro_and_logs(cfg, micro_in, micro_out, logs, out, seq);
  W.digest_on = 0;
  write_blocks(t, p, out, seq);
  W.digest_on = 1;
  write_mini_arrays(t, p, out, seq);
  write_mid_mark(out);
  write_pools(t, p, out, seq);
  write_code_arrays(t, out, seq);
  write_pattern_sets(t, out);

  W.scramble_on = 0;
  W.digest_on = 0;
  uint8_t fin[4];
  zdx_put_be32(fin, ZDX_MAGIC);
  obfwrite(fin, 1, 4, out);

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (!sha_failed && EVP_DigestFinal_ex(W.sha, md, &mdlen) == 1 && mdlen == 20) {
    std::memcpy(cfg->digest, md, 20);
    // Seven 4-byte words and the 20 digest bytes make up these 48.
    uint8_t head[48];
    std::memcpy(head, cfg, 48);
    zdx_layout_swap("7I20B", head, 0);
    // Plain fwrite is used because this overwrites bytes that pos has already counted. The last
    // seek leaves the stream at its end again.
    if (fflush(out) != 0 || fseek(out, 0, SEEK_SET) != 0 || fwrite(head, 1, 48, out) != 48 ||
        fseek(out, 0, SEEK_END) != 0 || fflush(out) != 0) {
      fprintf(stderr, "obfwrite %ld*%ld bytes, but only %ld was written\n", 48L, 1L, 0L);
      W.error = 1;
    } else {
      fprintf(zdc_notes(), "hash: %02x%02x%02x%02x\n", md[0], md[1], md[2], md[3]);
    }
  } else {
    // A file without its digest is no good to the driver: fail the write.
    fprintf(stderr, "failed to finalize sha\n");
    W.error = 1;
  }
  EVP_MD_CTX_free(W.sha);
  W.sha = nullptr;
  if (fflush(out) != 0) W.error = 1;

  free(micro_in);
  free(micro_out);
  free(logs);
  zdx_free_pktblock(pkt);
  zdx_free_tagblock(tag);
  free(empty_tag);
  // Read before the reset below, which clears the error flag.
  int rc = W.error ? -1 : 0;
  W = writer_state{};
  return rc;
}
