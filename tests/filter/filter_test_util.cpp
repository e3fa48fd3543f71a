/*
 * Runs shell commands with captured output, snapshots files, swaps two names from a background
 * process and compiles inside the test process. The subprocess side rests on run: run_as wraps it
 * to change user, and decode_file uses it to get the JSON tree that Decoded walks. In-process,
 * compile_xml fills a record through the shared pinfo, so compiles must not overlap, and the
 * record then goes to write_config or free_config.
 */
#include "filter_test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cfg_parse.h"
#include "zdx_file.h"

void write_file(const std::string &path, const std::string &data, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  f.close();
  // Set explicitly, because the umask limits a new file's mode and truncating an existing file
  // keeps its old one.
  chmod(path.c_str(), mode_t(mode));
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int file_mode(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote added
    // and a new string opened: it's becomes 'it'\''s'.
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

RunResult run(const std::string &dir, const std::string &cmdline) {
  char otmpl[] = "/tmp/zdx_out_XXXXXX", etmpl[] = "/tmp/zdx_err_XXXXXX";
  int o = mkstemp(otmpl), e = mkstemp(etmpl);
  close(o);
  close(e);
  // The braces send all of cmdline's output to the two files, and the newline ends the command
  // even after a trailing comment. A failed cd skips the command and gives a nonzero status.
  std::string cmd = "cd " + shell_quote(dir) + " && { " + cmdline + "\n} >" + otmpl + " 2>" + etmpl + " </dev/null";
  int st = system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = read_file(otmpl);
  r.err = read_file(etmpl);
  unlink(otmpl);
  unlink(etmpl);
  return r;
}

bool make_user(TestUser *user, const std::string &prefix, std::string *why) {
  *why = TestUser::CannotMake();
  if (!why->empty()) return false;
  if (system("command -v setpriv >/dev/null") != 0) {
    *why = "setpriv missing";
    return false;
  }
  if (!user->Make(prefix)) {
    *why = "useradd " + user->name() + " failed";
    return false;
  }
  return true;
}

RunResult run_as(const TestUser &user, const std::string &dir, const std::string &cmdline) {
  // Quoting hands cmdline whole to the inner shell, so its expansions and redirections happen as
  // the user, while run's cd and capture files stay with the caller.
  return run(dir, "setpriv --reuid=" + std::to_string(user.uid) + " --regid=" + std::to_string(user.gid) +
                      " --clear-groups sh -c " + shell_quote(cmdline));
}

FileState file_state(const std::string &path) {
  FileState f;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return f;
  f.ino = st.st_ino;
  f.uid = st.st_uid;
  // Other kinds are not opened, since reading a FIFO could block.
  if (S_ISREG(st.st_mode)) f.bytes = read_file(path);
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n > 0) f.bytes.assign(buf, size_t(n));
  }
  return f;
}

bool NameExchange::Start(const TestUser &user, const std::string &dir, const std::string &a, const std::string &b) {
  // Shared, so that the child's increments reach the parent; ordinary memory would be copied at
  // fork.
  void *shared = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return false;
  count_ = static_cast<long *>(shared);
  *count_ = 0;
  fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    // The user ID goes last: without root's privileges the groups could no longer be changed.
    if (d < 0 || setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
    for (;;)
      if (syscall(SYS_renameat2, d, a.c_str(), d, b.c_str(), 2 /* RENAME_EXCHANGE */) == 0)
        __atomic_add_fetch(count_, 1, __ATOMIC_RELAXED);
  }
  bool ended = false;
  WaitUntil([&] {
    if (__atomic_load_n(count_, __ATOMIC_RELAXED) > 0) return true;
    ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return ended;
  });
  // The child is already reaped, so Stop must not signal its number, which another process may
  // have by then.
  if (ended) pid_ = -1;
  return __atomic_load_n(count_, __ATOMIC_RELAXED) > 0;
}

long NameExchange::Stop() {
  // Waiting after the kill makes the count final. A second call, as from the destructor, finds
  // both fields cleared and returns 0.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  long n = count_ ? __atomic_load_n(count_, __ATOMIC_RELAXED) : 0;
  if (count_) munmap(count_, sizeof(long));
  count_ = nullptr;
  return n;
}

int count_of(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) n++;
  return n;
}

// The extra word covers a partial tail and keeps the buffer non-empty: 13 bytes take 2 words, 0
// bytes take 1.
Image::Image(const std::string &bytes) : store(bytes.size() / 8 + 1), size(bytes.size()) {
  std::memcpy(store.data(), bytes.data(), bytes.size());
}

int compile_xml(const std::string &xml, zdx_config *cfg, const std::string &dir) {
  std::memset(cfg, 0, sizeof(*cfg));
  zdx_compile_setup(&pinfo, dir.c_str(), cfg);
  pinfo.exit_on_limit = false;
  // Pieces as the program reads them: lines of at most 1023 bytes.
  for (size_t a = 0; a < xml.size();) {
    // A line of 2500 bytes goes in as 1023, 1023 and 454, its newline in the last piece.
    size_t b = xml.find('\n', a);
    b = b == std::string::npos ? xml.size() : b + 1;
    if (b - a > 1023) b = a + 1023;
    zdx_compile_feed(&pinfo, xml.data() + a, b - a);
    a = b;
  }
  return zdx_compile_finish(&pinfo);
}

void free_config(zdx_config *cfg) {
  free(cfg->micro_in);
  free(cfg->micro_out);
  free(cfg->logrules);
  zdx_free_pktblock(cfg->pkt);
  zdx_free_tagblock(cfg->tag);
  cfg->micro_in = cfg->micro_out = nullptr;
  cfg->logrules = nullptr;
  cfg->pkt = nullptr;
  cfg->tag = nullptr;
}

std::string write_config(zdx_config *cfg) {
  FILE *f = tmpfile();
  if (!f) return std::string();
  int rc = zdx_write_filters(cfg, f);
  std::string bytes;
  if (rc == 0) {
    // Besides measuring the size, the seeks are what stdio requires between writing and reading
    // one stream.
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    bytes.resize(size_t(n));
    if (fread(&bytes[0], 1, size_t(n), f) != size_t(n)) bytes.clear();
  }
  fclose(f);
  return bytes;
}

const cJSON *Decoded::at(const std::string &path) const {
  const cJSON *n = root;
  size_t a = 0;
  while (n && a <= path.size()) {
    size_t b = path.find('.', a);
    if (b == std::string::npos) b = path.size();
    std::string key = path.substr(a, b - a);
    // Digits index only when the current node is an array; in an object they are looked up as a
    // member's name.
    if (cJSON_IsArray(n) && !key.empty() && key.find_first_not_of("0123456789") == std::string::npos)
      n = cJSON_GetArrayItem(n, std::stoi(key));
    else
      n = cJSON_GetObjectItemCaseSensitive(n, key.c_str());
    a = b + 1;
  }
  return n;
}

long Decoded::num(const std::string &path) const {
  const cJSON *n = at(path);
  return n && cJSON_IsNumber(n) ? long(n->valuedouble) : -1;
}

void decode_file(const std::string &path, Decoded *out) {
  RunResult r = run(".", std::string(YJF_DECODE) + " " + shell_quote(path));
  out->err = r.err;
  if (r.status == 0) out->root = cJSON_Parse(r.out.c_str());
  // Output that is not JSON can come with exit status 0 and no message, so a null root still gets
  // a reason.
  if (!out->root && out->err.empty()) out->err = "no JSON from the decoder";
}
