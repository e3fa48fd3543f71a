/*
 * Feeds hand-built events to the module's operations table and makes reference data for the tests:
 * files of predictable content, and digests from an external tool in the same upper-case hex that
 * Hex gives for raw bytes.
 */
#include "metainv_fixture.h"

#include <stdio.h>

#include "zorq_event_record.h"

zorq_module_operations *Ops() { return get_zorq_operations(); }

int Deliver(void *ctx, uint32_t event_id, void *payload, size_t size, void *result) {
  _zorq_event ev{};
  ev.dest_id = 0x419000;
  ev.src_id = 0x100400;
  ev.event_id = event_id;
  ev.data = payload;
  ev.data_size = size;
  ev.result = result;
  void *out = nullptr;
  size_t out_size = 0;
  int rc = Ops()->receive_event(ctx, &ev, &out, &out_size);
  // A module that hands data back through out fails the test here.
  EXPECT_EQ(out, nullptr);
  return rc;
}

int Send(void *ctx, Query &q) { return Deliver(ctx, 0x419001, &q.payload, sizeof(q.payload)); }

namespace {
std::string Run(const std::string &cmd) {
  std::string text;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return text;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) text += buf;
  pclose(p);
  // Keeps the text before the first space; without one, find gives npos and the whole output
  // stays, newline included.
  std::string hex = text.substr(0, text.find(' '));
  for (char &c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return hex;
}
}  // namespace

std::string ToolDigest(const std::string &tool, const std::string &path) { return Run(tool + " '" + path + "'"); }
std::string ToolDigestOfText(const std::string &tool, const std::string &text) {
  // printf %s adds no newline, so the tool reads exactly the bytes of text.
  return Run("printf %s '" + text + "' | " + tool);
}

std::string Hex(const uint8_t *d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02X", d[i]);
    s += b;
  }
  return s;
}

std::string FileOfSize(TempDir &dir, const std::string &name, size_t size) {
  std::string content(size, '\0');
  // 131 is odd, so the bytes 7, 138, 13 and so on repeat only after 256 positions.
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xff);
  std::string path = dir.Path(name);
  WriteFile(path, content);
  return path;
}
