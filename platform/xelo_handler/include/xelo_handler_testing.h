// Test controls of the cloud handler stand-in: scripted codes, servers,
// versions and updates, events fired from the stand-in's own thread, and a
// read-back of what the client applied. For tests only.
#ifndef XELO_HANDLER_TESTING_H
#define XELO_HANDLER_TESTING_H

#include <stdint.h>

#include <string>
#include <vector>

#include "xelo_handler.h"

// Back to the unscripted handler: servers answer, versions are equal
// (1000), nothing applied, the call log empty.
void xelo_testing_reset();

// The next call of name (once) or every call (always) returns code without
// doing anything.
void xelo_testing_set_code(const std::string &name, int code, bool always = false);

// Status checks of url answer status with detail and elapsed seconds.
void xelo_testing_set_server(const std::string &url, int status, uint32_t detail = 0, double elapsed = 0.01);

void xelo_testing_set_versions(uint32_t local, uint32_t server);
// The codes of the next updates, one per call; then 0.
void xelo_testing_set_update_codes(const std::vector<int> &codes);
// Updates call the progress callback (about every millisecond) until it
// returns -1, then give XELO_E_UPDATE_CANCELLED.
void xelo_testing_set_update_blocks(bool on);
// Progress callback calls made by updates.
int xelo_testing_progress_calls();

// Calls the registered event callback once from a thread of the stand-in;
// returns after it ran (false when none is registered).
bool xelo_testing_fire_event(uint32_t type, uint32_t param = 0, int32_t version = 0);

// What the client applied. Texts are read up to their terminator, never
// past the field.
struct xelo_testing_applied {
  std::string server_path;
  bool use_proxy = false;
  std::string proxy_server;
  uint32_t proxy_port = 0;
  std::string proxy_user;
  std::string proxy_password;
  int server_configs = 0;  // XeloSetServerConfigEx calls that took
  uint32_t verify_peer = 0;
  std::string user_agent;
  uint32_t scan_mode = 0;
  uint32_t query_timeout = 0;
  uint32_t force_period = 0;
  int purges = 0;
  bool initialized = false;
  std::string work_dir;
  std::string log_dir;
  int scheduled_thread = -1;
};
xelo_testing_applied xelo_testing_get_applied();

// Every call as "Name(args) = rc", oldest first.
std::vector<std::string> xelo_testing_calls();
// Calls whose line starts with prefix.
int xelo_testing_count(const std::string &prefix);
// The bytes of the last record given to XeloHandlerInitializeEx (its
// dwStructSize) and to XeloSetServerConfigEx.
std::string xelo_testing_raw_global_config();
std::string xelo_testing_raw_server_config();
// Calls the ask-update callback as the handler would before an update.
int xelo_testing_ask_update();

#endif
