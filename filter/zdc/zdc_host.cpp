// What the filter library expects of the program that hosts it.
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "zdx.h"

int zdc_use_bio = 1;
int zdc_stdout = 1;
int zdc_is_guest = 0;
FILE *zdc_statsfp = nullptr;
FILE *zdc_notefp = nullptr;
unsigned char trlower[256];
unsigned char trupper[256];

// Changes ASCII letters only, whatever the locale; other bytes map to themselves. Both tables are
// all zero until this has run, so it must come before the first lookup.
void zdc_fill_case_tables(void) {
  for (int c = 0; c < 256; c++) {
    trlower[c] = (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : (unsigned char)c;
    trupper[c] = (c >= 'a' && c <= 'z') ? (unsigned char)(c - 'a' + 'A') : (unsigned char)c;
  }
}

extern "C" {

void yj_panic(void) {
  static const char msg[] = "internal error...exiting";
  // Buffered notes go out first, since the message below bypasses stdio and could otherwise
  // overtake them.
  fflush(zdc_notes());
  if (write(2, msg, sizeof(msg) - 1) < 0) {
  }
  exit(1);
}

void yj_warn(const char *fmt, ...) {
  if (!fmt) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(zdc_notes(), fmt, ap);
  va_end(ap);
}

void YJ_Fingerprint_Debug(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

void produce_output(void *, const void *bytes, size_t len, int *flag) {
  // A null flag means no output, just as a zero one does.
  if (flag && *flag) {
    fwrite(bytes, 1, len, stdout);
    fflush(stdout);
  }
}
}
