// The rule language assembler: code lines into 12-byte ops, pragmas, tags.
#ifndef ZDX_RULE_ASM_H
#define ZDX_RULE_ASM_H

#include <cstddef>
#include <cstdint>

#include "pinfo.h"

enum {
  ZDC_OP_NOP = 0,
  ZDC_OP_BREAK = 1,
  ZDC_OP_LOAD2BE = 24,
  ZDC_OP_PGSET = 33,
  ZDC_OP_LOG = 55,
  ZDC_OP_CLOSE = 58,
  ZDC_OP_JUMP = 64,
  ZDC_OP_IFTHEN = 65,
  ZDC_OP_SYMJUMP = 66,  // structured jump by block number, resolved at the end
  ZDC_OP_COUNTER = 69,  // what "counter" assembles to: never valid
  ZDC_OP_MODINSERT = 70,
  ZDC_OP_MODREMOVE = 71,
  ZDC_OP_DRULE_ALLOC = 87,
  ZDC_OP_DRULE_ADD = 97,
  ZDC_OP_TABLE_NEXT = 119,
  ZDC_OP_TABLE_FIRST = 118,
  ZDC_OP_TABLE_ENDFOR = 120,
};

enum { ZDC_ARG_NUM = 1, ZDC_ARG_STR = 2, ZDC_ARG_REG = 4, ZDC_ARG_TREG = 8 };

struct zdc_opdef_t {
  const char *name;
  int opcode;
};
extern const zdc_opdef_t opinit_tab[];  // ends with an empty name

struct zdc_builtin_t {
  const char *name;
  int opcode;
  int nargs;
  int kinds[3];
};
extern const zdc_builtin_t parsetab[];  // ends with an empty name

// Per opcode (without bit 7): mask of element states in which it is refused.
extern uint32_t opbar[256];
// Opcodes of the op table; filled by zdc_asm_init.
extern bool opvalid[256];

// Checks the op table and sets up the bars; 0 or -1 (reported).
int zdc_asm_init(zdx_pinfo *pi);
void zdc_asm_fini();

void processTextData(zdx_pinfo *pi);
void zdc_text(zdx_pinfo *pi, const char *s, int len);  // character data handler
int addprocstr(zdx_pinfo *pi, const char *text);
// 1 register (number 0-15), 2 table register, 0 not a register, -1 invalid (reported).
int isreg(zdx_pinfo *pi, const char *token, int *number);
int get_tag(zdx_pinfo *pi, const char *text);
int get_state(const char *text);
void zdc_asm_final(zdx_pinfo *pi);
void zdc_asm_final_ops(zdx_pinfo *pi, zdc_op_t *ops, size_t n);

#endif
