// Runs an XML configuration through the compile driver's own steps (set-up,
// pieces as the program reads them, end of input, post-steps) on a parse
// state of the test's own, so the test can look at what the parsers built.
#ifndef TESTS_FILTER_ZDX_XML_DRIVER_H
#define TESTS_FILTER_ZDX_XML_DRIVER_H

#include <cstring>
#include <memory>
#include <string>

#include "cfg_parse.h"
#include "pinfo.h"
#include "rule_asm.h"
#include "zdx_file.h"

struct XmlDriver {
  std::unique_ptr<zdx_pinfo> holder{new zdx_pinfo()};
  zdx_pinfo &ps = *holder;
  zdx_config cfg;

  XmlDriver() { std::memset(&cfg, 0, sizeof(cfg)); }
  ~XmlDriver() {
    if (ps.parser) XML_ParserFree(ps.parser);
    ps.parser = nullptr;
    zdx_free_tagblock(cfg.tag);
    zdx_free_pktblock(cfg.pkt);
    free(cfg.micro_in);
    free(cfg.micro_out);
    free(cfg.logrules);
  }

  // Parses and, with finish, runs the post-steps; returns the error count.
  int compile(const std::string &xml, bool finish = true) {
    zdx_compile_setup(&ps, "/nonexistent", &cfg);
    ps.exit_on_limit = false;
    for (size_t a = 0; a < xml.size();) {
      size_t b = xml.find('\n', a);
      b = b == std::string::npos ? xml.size() : b + 1;
      zdx_compile_feed(&ps, xml.data() + a, b - a);
      a = b;
    }
    if (finish) return zdx_compile_finish(&ps);
    zdx_compile_end_input(&ps);
    return ps.errors;
  }
  bool has(const std::string &msg) const {
    for (const std::string &m : ps.diag)
      if (m == msg) return true;
    return false;
  }
  std::string diags() const {
    std::string s;
    for (const std::string &m : ps.diag) s += m + "\n";
    return s;
  }
};

#endif
