// Data-type table: the engine's (type, subtype) of a file to its MIME type,
// its expected extensions and the extensions compatible with it. 220
// built-in rows, which an override file may change or extend while scan
// control initialises; scans only read it, without a lock.
#ifndef SAPSCAN_DT_TABLE_H
#define SAPSCAN_DT_TABLE_H

#include <stdint.h>

extern "C" {

// A list is "*" (any extension) or lower-case extensions each enclosed in
// ';' (";doc;dot;").
typedef struct dt_row_t {
  int32_t type;
  int32_t subtype;  // -1: any subtype
  char *mime;
  char *ext;
  char *compat;
} dt_row_t;

static_assert(sizeof(dt_row_t) == 32, "data-type row is 32 bytes");

enum { DT_BUILTIN_ROWS = 220 };

// The table in use and its row count; the built-in rows are never freed.
extern dt_row_t *DataTypeTable;
extern int32_t g_ulNumOfDtTable;
extern dt_row_t g_dt_builtin_rows[DT_BUILTIN_ROWS];
// Changes whenever the table in use may have changed (read with
// __atomic_load_n): what a scan learnt from the rows is kept only while it
// stays the same.
extern uint32_t g_dt_table_generation;

// Resets, then applies the override file at path (null or unreadable: the
// built-in rows stay in use).
void InitDataTypeTable(const char *path);
// Frees a loaded table and points back to the built-in rows.
void ResetDataTypeTable(void);
// Writes the table in use in the override-file format (skipped silently
// when the file cannot be created).
void DumpDataTypeTable(const char *path);
}

#endif
