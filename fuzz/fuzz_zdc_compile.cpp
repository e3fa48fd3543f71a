// Fuzz target: bytes as a rule configuration, compiled in pieces as zdc
// reads them and, when it compiles, written as a compiled filter file.
// Diagnostics are silenced; inputs that reach a step which ends the
// program by design (an invalid rank, a user list without the user
// firewall) are passed over, since an exit is no fault of the target.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "cfg_parse.h"
#include "pinfo.h"
#include "zdx.h"
#include "zdx_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zdc_fill_case_tables();
  zdc_notefp = fopen("/dev/null", "w");
  if (!zdc_notefp) abort();
  return 0;
}

static bool ends_the_program(const std::string &text) {
  static const char *const words[] = {"userlist", "rank"};
  for (const char *w : words)
    for (size_t i = 0; i + strlen(w) <= text.size(); i++)
      if (strncasecmp(text.c_str() + i, w, strlen(w)) == 0) return true;
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (ends_the_program(text)) return 0;
  std::unique_ptr<zdx_pinfo> pi(new zdx_pinfo());
  zdx_config cfg;
  memset(&cfg, 0, sizeof(cfg));
  zdx_compile_setup(pi.get(), "/nonexistent", &cfg);
  pi->exit_on_limit = false;
  // Lines of at most 1023 bytes, as the program reads them.
  for (size_t a = 0; a < text.size();) {
    size_t b = text.find('\n', a);
    b = b == std::string::npos ? text.size() : b + 1;
    if (b - a > 1023) b = a + 1023;
    zdx_compile_feed(pi.get(), text.data() + a, b - a);
    a = b;
  }
  if (zdx_compile_finish(pi.get()) == 0) {
    FILE *f = tmpfile();
    if (f) {
      zdx_write_filters(&cfg, f);  // frees the record's arrays
      fclose(f);
    }
  } else {
    free(cfg.micro_in);
    free(cfg.micro_out);
    free(cfg.logrules);
    zdx_free_pktblock(cfg.pkt);
    zdx_free_tagblock(cfg.tag);
  }
  zdx_compile_cleanup(pi.get());
  return 0;
}
