#include "rule_asm.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The set of legal opcodes; zdc_asm_init reads the rows up to the empty name. A "!" row is its
// plain opcode plus 128, so EQ is 2 and !EQ is 130. An instruction without a "!" row can't be
// negated. A new opcode needs a row here besides its mnemonic elsewhere, or the last check in
// assemble rejects it.
const zdc_opdef_t opinit_tab[] = {
    {"NOP", 0},
    {"BREAK", 1},
    {"EQ", 2},
    {"!EQ", 130},
    {"MASK", 3},
    {"!MASK", 131},
    {"GT", 5},
    {"!GT", 133},
    {"LT", 6},
    {"!LT", 134},
    {"UGT", 7},
    {"!UGT", 135},
    {"ULT", 8},
    {"!ULT", 136},
    {"MGT", 9},
    {"!MGT", 137},
    {"MLT", 10},
    {"!MLT", 138},
    {"AND", 4},
    {"ADD", 11},
    {"XOR", 12},
    {"SUB", 13},
    {"OR", 14},
    {"MUL", 15},
    {"DIV", 16},
    {"MOD", 17},
    {"SHIFTL", 18},
    {"SHIFTR", 19},
    {"LOADIMM", 21},
    {"LOADIMMH", 22},
    {"LOAD1", 23},
    {"LOAD2BE", 24},
    {"LOAD2LE", 25},
    {"LOAD4BE", 26},
    {"LOAD4LE", 27},
    {"LOADVAR", 28},
    {"STOREVAR", 29},
    {"GLOADVAR", 30},
    {"GSTOREVAR", 31},
    {"GADD", 32},
    {"PGSET", 33},
    {"PGCLR", 34},
    {"PGTEST", 35},
    {"!PGTEST", 163},
    {"PGRESET", 36},
    {"PGCMPEQ", 37},
    {"!PGCMPEQ", 165},
    {"PGCMPEQNODUP", 38},
    {"!PGCMPEQNODUP", 166},
    {"EDREPLACE", 42},
    {"EDREPLACEFILL", 43},
    {"EDINSERT", 44},
    {"EDDELETE", 45},
    {"EDCOPY", 46},
    {"STARTCOUNT", 49},
    {"CLRCOUNT", 50},
    {"DROP", 51},
    {"DROPQ", 52},
    {"SETDROP", 53},
    {"CLRDROP", 54},
    {"LOG", 55},
    {"LOGR", 56},
    {"IFTHEN", 65},
    {"JUMP", 64},
    {"OPEN", 57},
    {"CLOSE", 58},
    {"CANCEL", 59},
    {"FLUSH", 60},
    {"IFOPEN", 61},
    {"!IFOPEN", 189},
    {"SKIP", 62},
    {"CALL", 63},
    {"LEX", 67},
    {"LEXREGION", 68},
    {"MODINSERT", 70},
    {"MODREMOVE", 71},
    {"MODSCOPE", 72},
    {"STRALLOC", 73},
    {"STRFREE", 74},
    {"STRCAT", 75},
    {"STRLOAD", 76},
    {"STRTOD", 77},
    {"STRTOX", 78},
    {"STRFMTX", 79},
    {"STRFMTD", 80},
    {"STRGET", 81},
    {"STRSET", 82},
    {"STRLEN", 83},
    {"STRTRUNK", 84},
    {"STRSUBSTR", 85},
    {"STRNOTE2", 86},
    {"DRULE_ALLOC", 87},
    {"DRULE_SOURCE_IP", 88},
    {"DRULE_SOURCE_IP_MASK", 89},
    {"DRULE_DEST_IP", 90},
    {"DRULE_DEST_IP_MASK", 91},
    {"DRULE_SOURCE_PORTS", 92},
    {"DRULE_DEST_PORTS", 93},
    {"DRULE_PROTO", 94},
    {"DRULE_TIMEOUT", 95},
    {"DRULE_INCOMING", 96},
    {"DRULE_ADD", 97},
    {"SOURCE_PORT", 98},
    {"DEST_PORT", 99},
    {"SOURCE_IP", 100},
    {"DEST_IP", 101},
    {"CONN_PROTO", 102},
    {"PACKET_IP_PROTO", 103},
    {"PACKET_INTERFACE", 104},
    {"PACKET_IP_HEADER_LEN", 105},
    {"PACKET_TRANSPORT_HEADER_LEN", 106},
    {"PACKET_TRANSPORT_DATA_LEN", 107},
    {"PACKET_TRANSPORT_HEADER_LEX", 108},
    {"PACKET_IP_HEADER_LEX", 109},
    {"PACKET_DEBUG", 110},
    {"SIGNAL", 111},
    {"DEBUG", 112},
    {"DUMP", 113},
    {"OFFSET", 114},
    {"TABLE_GET", 115},
    {"TABLE_SET", 116},
    {"TABLE_FIND", 117},
    {"TABLE_FIRST", 118},
    {"TABLE_NEXT", 119},
    {"TABLE_ENDFOR", 120},
    {"", 0},
};

// Each row holds a name, an opcode, an argument count and a mask of the allowed ZDC_ARG_* kinds
// for each argument. Names are matched with any "!" still in place, so these functions have no
// negated form.
const zdc_builtin_t parsetab[] = {
    {"table_set", 116, 3, {ZDC_ARG_TREG, ZDC_ARG_STR | ZDC_ARG_REG, ZDC_ARG_NUM | ZDC_ARG_REG}},
    {"table_get", 115, 3, {ZDC_ARG_TREG, ZDC_ARG_STR | ZDC_ARG_REG, ZDC_ARG_REG}},
    {"table_find", 117, 3, {ZDC_ARG_TREG, ZDC_ARG_STR | ZDC_ARG_REG, ZDC_ARG_TREG}},
    {"packet_debug", 110, 1, {ZDC_ARG_NUM | ZDC_ARG_REG, 0, 0}},
    {"table_first", 118, 3, {ZDC_ARG_TREG, ZDC_ARG_TREG, ZDC_ARG_REG}},
    {"table_next", 119, 3, {ZDC_ARG_TREG, ZDC_ARG_TREG, ZDC_ARG_REG}},
    {"", 0, 0, {0, 0, 0}},
};

// Bit n set means the opcode is refused while elstate is n. The index is the opcode without its
// 0x80 bit, so a negated form shares the entry of its plain form.
uint32_t opbar[256];
bool opvalid[256];

namespace {

// Mnemonics whose operands follow the generic rule.
struct Generic {
  // Lower-case source spelling, which may differ from the opinit_tab name: "pgcnteq" yields 37,
  // listed there as PGCMPEQ.
  const char *name;
  // May already include the 0x80 bit, as for "pgcntne" (165). A leading "!" flips that bit, so
  // "!pgcntne" becomes 37.
  int opcode;
};
const Generic generic_tab[] = {
    {"eq", 2},
    {"mask", 3},
    {"gt", 5},
    {"lt", 6},
    {"ugt", 7},
    {"ult", 8},
    {"mgt", 9},
    {"mlt", 10},
    {"and", 4},
    {"add", 11},
    {"xor", 12},
    {"sub", 13},
    {"or", 14},
    {"mul", 15},
    {"div", 16},
    {"mod", 17},
    {"shiftl", 18},
    {"shiftr", 19},
    {"load", 21},
    {"loadimm", 21},
    {"loadimmh", 22},
    {"load1", 23},
    {"pgset", 33},
    {"pgclr", 34},
    {"pgtest", 35},
    {"pgreset", 36},
    {"pgcnteq", 37},
    {"pgcntne", 165},
    {"pgcnteqx", 38},
    {"clrcount", 50},
    {"logr", 56},
    {"skip", 62},
    {"modremove", 71},
    {"modscope", 72},
    {"stralloc", 73},
    {"strfree", 74},
    {"strcat", 75},
    {"strtod", 77},
    {"strtox", 78},
    {"strfmtx", 79},
    {"strfmtd", 80},
    {"strget", 81},
    {"strlen", 83},
    {"strtrunk", 84},
    {"strnote2", 86},
    {"drule_source_ip", 88},
    {"drule_source_ip_mask", 89},
    {"drule_dest_ip", 90},
    {"drule_dest_ip_mask", 91},
    {"drule_source_ports", 92},
    {"drule_dest_ports", 93},
    {"drule_timeout", 95},
    {"connection_source_port", 98},
    {"connection_dest_port", 99},
    {"connection_source_ip", 100},
    {"connection_dest_ip", 101},
    {"connection_proto", 102},
    {"packet_ip_proto", 103},
    {"packet_interface", 104},
    {"packet_ip_header_len", 105},
    {"packet_transport_header_len", 106},
    {"packet_transport_data_len", 107},
    {"debug", 112},
    {"offset", 114},
    {"", 0},
};

// One operand after classification. The text is kept beside the value because many instructions
// look names up by it.
struct Arg {
  std::string text;
  bool quoted;
  int kind;  // ZDC_ARG_*
  // A register number, a parsed number, or the pool offset of a quoted string, depending on the
  // kind.
  int value;
};

// True for an empty string too, which lets inside_code drop blank lines and doubled separators
// without a separate test.
bool allwhite(const std::string &s) {
  for (char c : s)
    if (!isspace((unsigned char)c)) return false;
  return true;
}

// Base 0, so "0x10" is 16 and "010" is 8. Text that isn't a number gives 0; operands that are
// names pass through here as well and are later read from their text instead.
int numval(const std::string &s) { return int(strtol(s.c_str(), nullptr, 0)); }

// An open code element takes precedence: with code_open set this is false whatever the depth.
bool in_sub(const zdx_pinfo *pi) { return pi->sub_depth > 0 && !pi->code_open; }

// The record that "pg" and "startcount" mark: the newest event rule inside an event, else the one
// at cur_rec under the current tag. Null when there is none. The pointer goes into a container, so
// don't keep it across code that adds records.
zdc_pattern_t *current_record(zdx_pinfo *pi) {
  if (pi->cur_event) {
    if (pi->event_rules.empty()) return nullptr;
    return &pi->event_rules.back();
  }
  auto &recs = pi->tags[pi->cur_tag].recs;
  if (pi->cur_rec < 0 || pi->cur_rec >= int(recs.size())) return nullptr;
  return &recs[pi->cur_rec];
}

}  // namespace

int zdc_asm_init(zdx_pinfo *pi) {
  memset(opbar, 0, sizeof opbar);
  memset(opvalid, 0, sizeof opvalid);
  int rc = 0;
  for (const zdc_opdef_t *d = opinit_tab; d->name[0]; d++) {
    // Checked before the arrays are indexed, and the row is skipped. A repeated opcode is only
    // reported, since marking it valid twice changes nothing.
    if (d->opcode >= 249) {
      errf(pi, "internal error in optable, invalid op");
      rc = -1;
      continue;
    }
    if (opvalid[d->opcode]) {
      errf(pi, "internal error in optable, repeat entry");
      rc = -1;
    }
    opvalid[d->opcode] = true;
  }
  // Logging, dropping, counting and editing belong to payload filters alone.
  for (int op : {55, 56, 51, 49, 42, 43, 44, 45}) opbar[op] = ~(1u << 3);
  return rc;
}

// Afterwards no opcode counts as valid, so both assemble and zdc_asm_final_ops would report errors
// until zdc_asm_init runs again.
void zdc_asm_fini() {
  memset(opbar, 0, sizeof opbar);
  memset(opvalid, 0, sizeof opvalid);
}

// Returns 0 for text that isn't a register, 1 for r, b or c registers, 2 for t registers and -1
// after a reported error. A register is one letter and one digit from 0 to 7. The c registers sit
// above the others, so c1 gives 9 while r1 and b1 both give 1.
int isreg(zdx_pinfo *pi, const char *tok, int *number) {
  int l = (unsigned char)tok[0];
  if (!(l == 'r' || l == 'b' || l == 'c' || l == 't') || !isdigit((unsigned char)tok[1])) return 0;
  // Rejects a second digit or letter, so "r12" is an error and not r1. A name that starts with one
  // of these letters and a digit is reported here as well.
  if (tok[2] && !isspace((unsigned char)tok[2])) {
    errf(pi, "invalid register %s", tok);
    return -1;
  }
  for (const char *p = tok + 2; *p; p++)
    if (!isspace((unsigned char)*p)) {
      errf(pi, "invalid register %s", tok);
      return -1;
    }
  int n = tok[1] - '0';
  if (n > 7) {
    errf(pi, "invalid register");
    return -1;
  }
  if (l == 't') {
    *number = n;
    return 2;
  }
  *number = l == 'c' ? n + 8 : n;
  return 1;
}

// "#" and a number, or a number, read as every number of rule code is
// (0x hexadecimal, leading-0 octal) and judged before it is narrowed. In
// code "#" starts a comment, so the "#" form lives in attributes and in
// "#pragma use_tag"; "#" without a number is no tag name either.
int get_tag(zdx_pinfo *pi, const char *text) {
  long n;
  char *end = nullptr;
  if (text[0] == '#') {
    n = strtol(text + 1, &end, 0);
    if (end == text + 1) {
      errf(pi, "invalid tag name");
      return 0;
    }
  } else if (isdigit((unsigned char)text[0])) {
    n = strtol(text, nullptr, 0);
  } else {
    // Names compare without regard to case, and empty slots are skipped so that empty text can't
    // match an undeclared tag. Errors return 0, which is also a valid tag number; callers can't
    // tell them apart by the result.
    for (int t = 0; t < 16; t++)
      if (!pi->tag_names[t].empty() && strcasecmp(pi->tag_names[t].c_str(), text) == 0) return t;
    errf(pi, "invalid tag name");
    return 0;
  }
  if (n < 0 || n >= 16) {
    errf(pi, "tag out of range");
    return 0;
  }
  return int(n);
}

int get_state(const char *text) { return int(strtol(text, nullptr, 0)); }

// Decodes the escapes and hex runs of a string and stores it in the pool as a length byte followed
// by the data. For example, a|0d 0A|b gives 4 and then 61 0d 0a 62. Returns the offset of the
// length byte, or -1 after an error, in which case nothing has been stored.
int addprocstr(zdx_pinfo *pi, const char *text) {
  std::vector<uint8_t> out;
  size_t n = strlen(text);
  for (size_t i = 0; i < n; i++) {
    int c = (unsigned char)text[i];
    if (c == '\\' && i + 1 < n) {
      int e = (unsigned char)text[++i];
      if (e == '"' || e == '\\' || e == '|')
        out.push_back(uint8_t(e));
      else if (e == 'n')
        out.push_back('\n');
      else if (e == 'r')
        out.push_back('\r');
      else if (e == 'x' && i + 2 < n && hexval((unsigned char)text[i + 1]) >= 0 &&
               hexval((unsigned char)text[i + 2]) >= 0) {
        out.push_back(uint8_t(hexval((unsigned char)text[i + 1]) << 4 | hexval((unsigned char)text[i + 2])));
        i += 2;
      } else {
        // An unknown escape keeps its backslash, and so does \x without two hex digits after it.
        out.push_back('\\');
        out.push_back(uint8_t(e));
      }
    } else if (c == '|') {
      size_t j = i + 1;
      int hi = -1;
      bool closed = false;
      for (; j < n; j++) {
        int d = (unsigned char)text[j];
        if (d == '|') {
          closed = true;
          break;
        }
        // Separators are skipped only between whole bytes. In "|4 1|" the space comes after a half
        // byte, so the run breaks off and is reported.
        if ((d == ' ' || d == '-' || d == '\t') && hi < 0) continue;
        int v = hexval(d);
        if (v < 0) break;
        if (hi < 0)
          hi = v;
        else {
          out.push_back(uint8_t(hi << 4 | v));
          hi = -1;
        }
      }
      // Covers a missing closing bar, a character that isn't hex, and an odd number of digits.
      if (!closed || hi >= 0) {
        errf(pi, "parse error in hexpipe");
        return -1;
      }
      i = j;
    } else {
      out.push_back(uint8_t(c));
    }
  }
  // The length has to fit the single byte written in front. The limit applies to the decoded
  // bytes, so "\x41" counts as one.
  if (out.size() > 255) {
    errf(pi, "edit string too long");
    return -1;
  }
  uint8_t lenb = uint8_t(out.size());
  int off = zdc_pool_add(pi, &lenb, 1);
  zdc_pool_add(pi, out.data(), out.size());
  return off;
}

static void do_pragma(zdx_pinfo *pi, const std::string &line) {
  const char *s = line.c_str();
  auto skipws = [](const char *&p) {
    while (*p == ' ' || *p == '\t') p++;
  };
  if (strncmp(s, "#pragma declare_tag", 19) == 0) {
    const char *p = s + 19;
    bool ok = *p == '(';
    int n = 0;
    std::string name;
    if (ok) {
      p++;
      skipws(p);
      char *e;
      n = int(strtol(p, &e, 10));
      ok = e != p;
      p = e;
      skipws(p);
      ok = ok && *p == ',';
      if (ok) {
        p++;
        skipws(p);
        ok = *p == '"';
      }
      if (ok) {
        const char *q = strchr(p + 1, '"');
        // p is on the opening quote, so q - p - 1 is the length of the name, at most 32.
        ok = q && q - p - 1 <= 32;
        if (ok) {
          name.assign(p + 1, size_t(q - p - 1));
          p = q + 1;
          skipws(p);
          ok = *p == ')';
        }
      }
    }
    if (!ok) {
      errf(pi, "syntax error in declare_tag pragma");
      return;
    }
    if (n < 0 || n > 15) {
      errf(pi, "invalid tag value");
      // The name is still recorded, under tag 1, after the error.
      n = 1;
    }
    // Repeating the same name for a tag is fine. A different name is reported and then replaces
    // the old one.
    if (!pi->tag_names[n].empty() && pi->tag_names[n] != name) errf(pi, "tag name already defined");
    pi->tag_names[n] = name;
    return;
  }
  if (strncmp(s, "#pragma use_tag", 15) == 0) {
    const char *p = s + 15;
    const char *q = nullptr;
    if (p[0] == '(' && p[1] == '"') q = strchr(p + 2, '"');
    if (!q || q[1] != ')') {
      errf(pi, "syntax error in use_tag pragma");
      return;
    }
    std::string name(p + 2, size_t(q - p - 2));
    pi->pragma_tag = get_tag(pi, name.c_str());
    return;
  }
  if (strncmp(s, "#pragma tag", 11) == 0) {
    int n;
    char close = 0;
    // %c has to read the closing parenthesis directly after the number, so "(3)" passes and "(3 )"
    // is a syntax error.
    if (sscanf(s + 11, "(%d%c", &n, &close) != 2 || close != ')') {
      errf(pi, "syntax error in tag pragma");
      return;
    }
    if (n < 0 || n > 15) {
      errf(pi, "tag out of range");
      return;
    }
    pi->pragma_tag = n;
    return;
  }
  fprintf(stderr, "note: unrecognised pragma %s\n", s);
  pi->diag.push_back("note: unrecognised pragma " + line);
}

static void outside_code(zdx_pinfo *pi, const std::string &text) {
  size_t a = 0;
  while (a <= text.size()) {
    size_t b = text.find('\n', a);
    if (b == std::string::npos) b = text.size();
    std::string line = text.substr(a, b - a);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("#pragma") != std::string::npos) {
      do_pragma(pi, line);
    } else if (!allwhite(line)) {
      size_t f = line.find_first_not_of(" \t\r");
      if (line[f] != '#') notef(pi, "spurious non comment text between elements");
    }
    // For the last line b equals the size, so a moves past it and ends the loop.
    a = b + 1;
  }
}

// Splits one instruction into tokens; quoted tokens keep their raw content.
static bool tokenize(zdx_pinfo *pi, const std::string &ins, std::vector<Arg> &toks) {
  // Only whitespace separates tokens; a comma stays part of its token. A quote counts only at the
  // start of a token. Escapes are left undecoded because addprocstr interprets them later for the
  // instructions that take them.
  size_t i = 0, n = ins.size();
  while (i < n) {
    while (i < n && isspace((unsigned char)ins[i])) i++;
    if (i >= n) break;
    Arg a{};
    if (ins[i] == '"') {
      size_t j = i + 1;
      while (j < n && ins[j] != '"') j += ins[j] == '\\' ? 2 : 1;
      // Without an end quote, the rest of the instruction becomes the quoted token and only a note
      // is given.
      if (j >= n) {
        notef(pi, "missing end quote on cmd %s", ins.c_str());
        a.text = ins.substr(i + 1);
        i = n;
      } else {
        a.text = ins.substr(i + 1, j - i - 1);
        i = j + 1;
      }
      a.quoted = true;
    } else {
      size_t j = i;
      while (j < n && !isspace((unsigned char)ins[j])) j++;
      a.text = ins.substr(i, j - i);
      i = j;
    }
    toks.push_back(a);
  }
  return true;
}

static int lextype(zdx_pinfo *pi, const std::string &name) {
  auto it = pi->lextypes.find(name);
  if (it == pi->lextypes.end()) {
    errf(pi, "lex type not defined");
    return -1;
  }
  return it->second;
}

// The pool offset of string operand k. A quoted operand was already pooled by assemble, so its
// value is reused; bare text is added now, and a missing operand becomes an empty string.
static int string_off(zdx_pinfo *pi, const std::vector<Arg> &args, size_t k) {
  if (k >= args.size()) return zdc_pool_addstr(pi, "");
  if (args[k].quoted) return args[k].value;
  return zdc_pool_addstr(pi, args[k].text.c_str());
}

// Encodes one instruction: split, classify the operands, reserve an op, then try the built-ins,
// the generic table and the special forms in that order. In regflags the top four bits are the
// destination register, 0x800 says op1 is a register number and 0x400 says the same of op2. Errors
// are reported and encoding mostly goes on, so later instructions are checked too.
static void assemble(zdx_pinfo *pi, const std::string &ins) {
  std::vector<Arg> toks;
  tokenize(pi, ins, toks);
  if (toks.empty()) return;
  std::string mn = toks[0].text;
  std::vector<Arg> args(toks.begin() + 1, toks.end());
  if (args.size() > 16) {
    errf(pi, "cmd too long in one line");
    args.resize(16);
  }
  for (Arg &a : args) {
    if (a.quoted) {
      a.kind = ZDC_ARG_STR;
      a.value = zdc_pool_addstr(pi, a.text.c_str());
      continue;
    }
    // An invalid register (-1) falls through to the number case after its error.
    int r = 0, k = isreg(pi, a.text.c_str(), &r);
    if (k == 1) {
      a.kind = ZDC_ARG_REG;
      a.value = r;
    } else if (k == 2) {
      a.kind = ZDC_ARG_TREG;
      a.value = r;
    } else {
      a.kind = ZDC_ARG_NUM;
      a.value = numval(a.text);
    }
  }
  int idx = zdc_growops(pi);
  // Looks the op up by index on each use. "lexregion" grows the array further, which may move it,
  // so a reference held across that call could dangle.
  auto OP = [pi, idx]() -> zdc_op_t & { return pi->ops[size_t(idx)]; };
  auto isr = [](const Arg &a) { return a.kind == ZDC_ARG_REG || a.kind == ZDC_ARG_TREG; };
  const bool sub = in_sub(pi);

  // Built-in functions first, by exact name.
  for (const zdc_builtin_t *b = parsetab; b->name[0]; b++) {
    if (mn != b->name) continue;
    if (int(args.size()) != b->nargs) {
      errf(pi, "incorrect %d args for %s (requires %d)", int(args.size()), b->name, b->nargs);
    } else {
      // Kinds are bits, so a row may allow several. A mismatch is reported but the op is still
      // filled in.
      for (int k = 0; k < b->nargs; k++)
        if (!(args[size_t(k)].kind & b->kinds[k])) errf(pi, "invalid arg %d type for %s", k + 1, b->name);
    }
    OP().opcode = uint16_t(b->opcode);
    // The first argument is the destination, for every built-in
    // (packet_debug's number form included).
    if (!args.empty()) {
      if (!isr(args[0]))
        errf(pi, "dst not reg");
      else
        OP().regflags |= uint16_t((args[0].value & 15) << 12);
    }
    // For example, "table_set t1 r2 5" gives regflags 0x1800 (destination 1, op1 a register), op1
    // 2 and op2 5.
    if (args.size() > 1) {
      OP().op1 = args[1].value;
      if (isr(args[1])) OP().regflags |= 0x800;
    }
    if (args.size() > 2) {
      OP().op2 = args[2].value;
      if (isr(args[2])) OP().regflags |= 0x400;
    }
    if (opbar[b->opcode & 0x7f] & (1u << pi->elstate)) errf(pi, "instruction not allowed in this context");
    return;
  }

  bool neg = false;
  std::string name = mn;
  if (!name.empty() && name[0] == '!') {
    neg = true;
    name = name.substr(1);
  }
  // Generic operands: a register first argument is the destination.
  size_t src = 0;
  // "add r1 5" gives regflags 0x1000 and op1 5, while "add r1 r2" gives 0x1800 and op1 2. With a
  // single register operand src stays 0, so that register is both destination and source.
  if (!args.empty() && isr(args[0])) {
    OP().regflags |= uint16_t((args[0].value & 15) << 12);
    if (args.size() >= 2) src = 1;
  }
  auto set_source = [&](size_t k) {
    if (k >= args.size()) return;
    if (isr(args[k])) {
      OP().regflags |= 0x800;
      OP().op1 = args[k].value;
    } else {
      OP().op1 = args[k].value;
    }
  };
  auto arg_text = [&](size_t k) -> std::string { return k < args.size() ? args[k].text : std::string(); };

  int opcode = -1;
  for (const Generic *g = generic_tab; g->name[0]; g++)
    if (name == g->name) {
      opcode = g->opcode;
      set_source(src);
      break;
    }
  if (opcode < 0) {
    // Becomes opcode 0, a NOP. Inside a sub the name isn't accepted and ends up as an unrecognised
    // instruction.
    if (name == "tokcmp" && !sub) {
      opcode = 0;
      OP().regflags = 0;
      OP().op1 = 0;
    } else if (name == "break") {
      opcode = 1;
      OP().op1 = 0;
    } else if (name == "stateset" || name == "setstate") {
      opcode = 21;
      OP().regflags = 0;
      // The state is an immediate load whose destination bits are 0. A leading register is
      // skipped, so "setstate r1 4" encodes the same as "setstate 4".
      OP().op1 = get_state(arg_text(args.size() >= 2 && isr(args[0]) ? 1 : 0).c_str());
    } else if (name == "loadbe" || name == "loadle") {
      // The size is the second operand and selects the opcode; the source is the third. "loadbe r1
      // 2 r3" becomes opcode 24 with regflags 0x1800 and op1 3.
      int size = args.size() > 1 ? args[1].value : 0;
      bool be = name == "loadbe";
      if (size == 2)
        opcode = be ? 24 : 25;
      else if (size == 4)
        opcode = be ? 26 : 27;
      else {
        errf(pi, "invalid load size");
        opcode = 0;
      }
      OP().op1 = 0;
      // Keeps the destination and clears the operand bits, a pattern the other branches repeat
      // where a destination matters.
      OP().regflags &= 0xf000;
      if (args.size() > 2) set_source(2);
    } else if (name == "loadvar" || name == "storevar") {
      opcode = name == "loadvar" ? 28 : 29;
      std::string v = arg_text(src);
      auto s = pi->connvars.find(v);
      auto a = pi->varapp.find(v);
      // The plain name is tried first. Only when that fails, and outside a sub, is the name tried
      // with the current filter's id in front, as in "12:count".
      if ((s == pi->connvars.end() || a == pi->varapp.end()) && !sub && pi->cur_filter > 0) {
        std::string scoped = std::to_string(pi->filters[size_t(pi->cur_filter)].id) + ":" + v;
        s = pi->connvars.find(scoped);
        a = pi->varapp.find(scoped);
      }
      if (s == pi->connvars.end() || a == pi->varapp.end()) {
        errf(pi, "undefined variable name %s", v.c_str());
        OP().op1 = -1;
      } else {
        // Two values share the word: the connvars one in the low 16 bits and the varapp one above.
        // 5 and 2 give 131077.
        OP().op1 = s->second + (a->second << 16);
      }
      OP().regflags &= 0xf000;
    } else if (name == "gloadvar" || name == "gstorevar" || name == "gadd") {
      opcode = name == "gloadvar" ? 30 : name == "gstorevar" ? 31 : 32;
      std::string v = arg_text(src);
      auto g = pi->globalvars.find(v);
      if (g == pi->globalvars.end()) {
        errf(pi, "undefined variable name %s", v.c_str());
        OP().op1 = -1;
      } else {
        OP().op1 = g->second;
      }
      OP().regflags &= 0xf000;
    } else if (name == "pg") {
      opcode = 33;
      if (sub) {
        errf(pi, "can't use 'pg' in sub, use explicit pgset instead");
      } else if (pi->cur_filter > 0) {
        // Groups are numbered from the filter's running count, so the order of "pg" instructions
        // decides their numbers. A sub has no single filter to count in, hence the explicit pgset
        // there.
        OP().op1 = pi->filters[size_t(pi->cur_filter)].pgroups++;
        if (zdc_pattern_t *r = current_record(pi)) r->flags |= ZDC_PF_PG;
      }
    } else if (name == "pgnone" || name == "pgall") {
      // All four forms compare with 0 or 255 using opcode 37 or its negation 165. "!pgall"
      // therefore encodes exactly as "pgnotall".
      opcode = 37;
      OP().op1 = name == "pgall" ? 255 : 0;
      OP().regflags &= 0xf000;
    } else if (name == "pgany" || name == "pgnotall") {
      opcode = 165;
      OP().op1 = name == "pgnotall" ? 255 : 0;
      OP().regflags &= 0xf000;
    } else if ((name == "replace" || name == "insert") && !sub) {
      opcode = name == "replace" ? 42 : 44;
      OP().regflags &= 0xf000;
      int off = args.empty() ? -1 : addprocstr(pi, args[0].text.c_str());
      int base = pi->cur_filter > 0 ? int(pi->filters[size_t(pi->cur_filter)].strbase) : 0;
      // The op stores the string's distance from the filter's strbase, not its pool offset, and
      // that may be at most 255. With offset 310, base 300 and a second operand of 4, op1 is 4 <<
      // 16 | 10, or 262154.
      int rel = off < 0 ? 0 : off - base;
      if (off >= 0 && rel > 255) errf(pi, "per filter string data limit exceeded");
      int second = args.size() > 1 ? args[1].value : 0;
      OP().op1 = int32_t((uint32_t(second & 0xffff) << 16) | uint32_t(rel & 0xffff));
      if (args.size() > 1 && isr(args[1])) OP().regflags |= 0x800;
    } else if ((name == "fill" || name == "delete") && !sub) {
      opcode = name == "fill" ? 43 : 45;
      OP().regflags &= 0xf000;
      int first = args.empty() ? 0 : args[0].value;
      int second = args.size() > 1 ? args[1].value : 0;
      // The first operand goes in the low half and the second in the high half, so "delete 4 12"
      // gives 786436. 0x800 marks the second one as a register.
      OP().op1 = int32_t((uint32_t(second & 0xffff) << 16) | uint32_t(first & 0xffff));
      if (args.size() > 1 && isr(args[1])) OP().regflags |= 0x800;
    } else if (name == "copy") {
      opcode = 46;
      int second = args.size() > 1 ? args[1].value : 0;
      int third = args.size() > 2 ? args[2].value : 0;
      OP().regflags &= 0xf000;
      // The first operand is the destination, already in regflags; the second fills the low half
      // and the third the high half.
      OP().op1 = int32_t((uint32_t(third) << 16) | uint32_t(second & 0xffff));
    } else if (name == "startcount") {
      opcode = 49;
      if (sub || pi->event_rule) {
        errf(pi, "cannot use startcount in sub");
        OP().opcode = 49;
        // Leaves before the shared ending, which is why the opcode is set by hand just above.
        return;
      } else {
        set_source(src);
        zdc_tagslot_t &ts = pi->tags[pi->cur_tag];
        zdc_pattern_t *r = current_record(pi);
        if (r) {
          r->flags |= ZDC_PF_COUNTED;
          // Counters are numbered per tag. A record with no trailing entries takes the new number;
          // otherwise it has to hold the number from just before this increment.
          ts.counters++;
          if (r->ntrail == 0)
            zdc_pat_set_counter(*r, uint32_t(ts.counters));
          else if (int(zdc_pat_counter(*r)) != ts.counters - 1)
            errf(pi, "internal error on suffix counter");
          if (ts.counters > 8190) {
            // Takes the increment back so the count stays at 8190, and pending_counter is left
            // unset.
            ts.counters--;
            errf(pi, "too many counters");
          } else {
            pi->pending_counter = true;
          }
        }
      }
    } else if (name == "drop" || name == "dropq" || name == "setdrop" || name == "log" || name == "dump") {
      opcode = name == "drop" ? 51 : name == "dropq" ? 52 : name == "setdrop" ? 53 : name == "log" ? 55 : 113;
      OP().regflags = 0;
      OP().op1 = string_off(pi, args, 0);
    } else if (name == "clrdrop") {
      opcode = 54;
      OP().op1 = 0;
    } else if (name == "jump") {
      opcode = 64;
      // The operand is a distance in ops and becomes an absolute index: "jump 3" at op 40 targets
      // 43. Distances count ops and not source lines, and "lexregion" takes three.
      int d = args.empty() ? 0 : args[0].value;
      if (d < 1) notef(pi, "invalid non forward jump");
      OP().regflags = 0;
      // A distance past the word's end stays past the end of any block,
      // where the block's close refuses it.
      const int target = int(std::min<int64_t>(int64_t(idx) + d, INT32_MAX));
      OP().op1 = target;
      // Keeps the farthest target so the end of the block can be checked against it.
      pi->jump_target = std::max(pi->jump_target, target);
    } else if (name == "open" || name == "close" || name == "ifopen") {
      opcode = name == "open" ? 57 : name == "close" ? 58 : 61;
      OP().regflags = 0;
      OP().op1 = get_tag(pi, arg_text(0).c_str());
    } else if (name == "cancel") {
      opcode = 59;
      OP().regflags = 0;
      OP().op1 = 0;
    } else if (name == "flush") {
      opcode = 60;
      OP().regflags = 0;
      OP().op1 = args.empty() ? 0 : args[0].value;
    } else if (name == "call") {
      opcode = 63;
      auto s = pi->subs.find(arg_text(0));
      if (s == pi->subs.end())
        errf(pi, "sub name not found");
      else
        OP().op1 = s->second;
      OP().regflags = 0;
    } else if (name == "lex" || name == "lexregion") {
      int lt = lextype(pi, arg_text(0));
      OP().regflags = 0;
      if (lt < 0) {
        opcode = 0;
        OP().op1 = 0;
      } else {
        opcode = name == "lex" ? 67 : 68;
        OP().op1 = lt;
        // A region expands to three consecutive ops: the region itself, a close, and the removal
        // of one module.
        if (opcode == 68) {
          int c = zdc_growops(pi);
          pi->ops[size_t(c)].opcode = ZDC_OP_CLOSE;
          int m = zdc_growops(pi);
          pi->ops[size_t(m)].opcode = ZDC_OP_MODREMOVE;
          pi->ops[size_t(m)].op1 = 1;
        }
      }
    } else if (name == "modinsert") {
      opcode = 70;
      OP().regflags = 0;
      static const char *mods[] = {"scan", "lex", "base64", "uri", "zed"};
      std::string m = arg_text(0);
      int mod = 0;
      // The module number, counted from 1, goes in the destination bits: "modinsert base64 2"
      // gives regflags 0x3000 and op1 2. These fixed names win over a lex type of the same name;
      // such a type is encoded as module 2 with its number in op2.
      for (int k = 0; k < 5; k++)
        if (m == mods[k]) mod = k + 1;
      if (mod) {
        OP().regflags = uint16_t(mod << 12);
      } else if (pi->lextypes.count(m)) {
        OP().regflags = uint16_t(2 << 12);
        OP().op2 = pi->lextypes[m];
      } else {
        errf(pi, "unrecognised module/type name");
      }
      OP().op1 = args.size() > 1 ? numval(args[1].text) : 0;
    } else if (name == "strload") {
      opcode = 76;
      OP().regflags &= 0xf000;
      std::string s = arg_text(1);
      int off = addprocstr(pi, s.c_str());
      OP().op1 = off < 0 ? 0 : off;
    } else if (name == "strset" || name == "strsubstr") {
      // "strset r1 2 65" packs op1 as 2 << 8 | 65, or 577. When either value is out of range, op1
      // isn't written.
      opcode = name == "strset" ? 82 : 85;
      OP().regflags &= 0xf000;
      // The second argument fills the upper 24 bits, the third the lowest 8:
      // a value that does not fit would land in the other's bits, or past
      // the word.
      int second = args.size() > 1 ? args[1].value : 0;
      int third = args.size() > 2 ? args[2].value : 0;
      if (second < 0 || second > 0xffffff)
        errf(pi, "invalid arg 2 value %d for %s (0 to %d)", second, name.c_str(), 0xffffff);
      else if (third < 0 || third > 0xff)
        errf(pi, "invalid arg 3 value %d for %s (0 to %d)", third, name.c_str(), 0xff);
      else
        OP().op1 = int32_t(uint32_t(second) << 8 | uint32_t(third));
    } else if (name == "drule_alloc") {
      opcode = 87;
      OP().regflags = 0;
      // op1 is a virtual port number here. Uses of one name share a number, and a name not yet
      // defined gets the next free one, recorded for later uses. zdc_asm_final_ops swaps it for
      // the mapped port.
      std::string n = arg_text(0);
      auto d = pi->dport_defined.find(n);
      if (d != pi->dport_defined.end()) {
        OP().op1 = d->second;
      } else {
        auto r = pi->dport_referenced.find(n);
        if (r == pi->dport_referenced.end()) {
          OP().op1 = pi->next_dport++;
          pi->dport_referenced[n] = OP().op1;
        } else {
          OP().op1 = r->second;
        }
      }
    } else if (name == "drule_proto") {
      opcode = 94;
      // The two names give the IP protocol numbers; anything else is taken as a number or
      // register.
      std::string p = arg_text(src);
      if (p == "tcp")
        OP().op1 = 6;
      else if (p == "udp")
        OP().op1 = 17;
      else
        set_source(src);
    } else if (name == "drule_incoming") {
      opcode = 96;
      OP().regflags &= 0xf000;
      OP().op1 = boolattr(arg_text(src).c_str());
    } else if (name == "drule_add") {
      opcode = 97;
      OP().regflags = 0;
      OP().op1 = 0;
    } else if (name == "packet_transport_header_lex" || name == "packet_ip_header_lex") {
      opcode = name == "packet_transport_header_lex" ? 108 : 109;
      OP().regflags &= 0xf000;
      int lt = lextype(pi, arg_text(src));
      OP().op1 = lt < 0 ? 0 : lt;
    } else if (name == "signal") {
      opcode = 111;
      OP().regflags = 0;
      if (pi->event_rule) {
        errf(pi, "cannot signal another event from inside an event rule");
      } else {
        auto e = pi->events.find(arg_text(0));
        if (e == pi->events.end())
          errf(pi, "event name '%s' not defined", arg_text(0).c_str());
        else
          OP().op1 = e->second;
      }
    } else if (name == "counter") {
      opcode = ZDC_OP_COUNTER;
    } else {
      errf(pi, "unrecognised instruction");
      // The op reserved above stays in the array, so the indexes of later ops still count it.
      return;
    }
  }
  OP().opcode = uint16_t(opcode);
  if (opbar[opcode & 0x7f] & (1u << pi->elstate)) errf(pi, "instruction not allowed in this context");
  // Any mnemonic may carry "!", so the flip can produce an opcode that doesn't exist: "!break"
  // becomes 129. The check below catches that, and has to come after the flip.
  if (neg) OP().opcode ^= 0x80;
  if (OP().opcode >= 256 || !opvalid[OP().opcode])
    errf(pi, "internal op table check failed, instruction %s", mn.c_str());
}

// Cuts code into instructions at newlines and semicolons. Inside quotes ";" and "#" are plain
// text, and a backslash carries the next character along, so an escaped quote doesn't end the
// string.
static void inside_code(zdx_pinfo *pi, const std::string &text) {
  std::string cur;
  bool inq = false, comment = false;
  auto flush = [&]() {
    if (!allwhite(cur)) assemble(pi, cur);
    cur.clear();
  };
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (comment) {
      // A semicolon ends a comment just as a newline does, so in "# note; drop" the drop is
      // assembled. Text collected before the "#" is assembled at this point.
      if (c == '\n' || c == ';') {
        comment = false;
        flush();
      }
      continue;
    }
    if (inq) {
      cur += c;
      if (c == '\\' && i + 1 < text.size())
        cur += text[++i];
      else if (c == '"')
        inq = false;
      else if (c == '\n') {
        // An open string ends with its line. The newline is removed and the instruction goes on to
        // tokenize, which notes the missing quote.
        inq = false;
        cur.pop_back();
        flush();
      }
      continue;
    }
    if (c == '"') {
      inq = true;
      cur += c;
    } else if (c == '\n' || c == ';') {
      flush();
    } else if (c == '#') {
      comment = true;
    } else {
      cur += c;
    }
  }
  // Assembles a last instruction that no newline or semicolon follows.
  flush();
}

// Whether text counts as code depends on the state at this call, not when the text arrived. Call
// it before code_open or sub_depth changes, or pending text is read in the wrong mode.
void processTextData(zdx_pinfo *pi) {
  if (pi->pending_text.empty()) return;
  std::string text;
  text.swap(pi->pending_text);
  if (!pi->code_open && pi->sub_depth == 0)
    outside_code(pi, text);
  else
    inside_code(pi, text);
}

void zdc_text(zdx_pinfo *pi, const char *s, int len) {
  pi->pending_text.append(s, size_t(len));
  // Text may arrive split in the middle of an instruction, so it waits for a piece that ends a
  // line. A tail without a newline stays pending until processTextData is called directly.
  if (len > 0 && s[len - 1] == '\n') processTextData(pi);
}

void zdc_asm_final(zdx_pinfo *pi) { zdc_asm_final_ops(pi, pi->ops.data(), pi->ops.size()); }

// Resolves what assemble couldn't know yet, in one pass over the ops. Run it once per op: a second
// pass would look up an already mapped port as if it were virtual.
void zdc_asm_final_ops(zdx_pinfo *pi, zdc_op_t *ops, size_t n) {
  int last_alloc = 0;
  for (size_t k = 0; k < n; k++) {
    zdc_op_t &op = ops[k];
    if (op.opcode == ZDC_OP_DRULE_ALLOC) {
      auto it = pi->dport_map.find(op.op1);
      if (it == pi->dport_map.end()) {
        notef(pi, "could not map virtual port %d", op.op1);
        op.op1 = 0;
      } else {
        op.op1 = it->second;
      }
      last_alloc = op.op1;
    } else if (op.opcode == ZDC_OP_DRULE_ADD) {
      // The port comes from the nearest DRULE_ALLOC earlier in the array, whatever jumps lie
      // between, or is 0 when none comes before.
      op.op1 = last_alloc;
    } else if (op.opcode == ZDC_OP_SYMJUMP) {
      // op1 is a key into op_block_end, and the value found becomes an absolute target like that
      // of a plain jump.
      auto it = pi->op_block_end.find(op.op1);
      if (it == pi->op_block_end.end())
        errf(pi, "internal symbol fixup error");
      else
        op.op1 = it->second;
      op.opcode = ZDC_OP_JUMP;
    }
    if (op.opcode >= 256 || !opvalid[op.opcode]) errf(pi, "internal consistency error on opcode %d\n", op.opcode);
  }
}
