// Stand-in of the update relay libmorvarelay: a context per repository
// directory, catalogues of offered components named by the source URLs,
// duplication into "packages/" and "server.ini", synchronous download events.
// It records every call for the tests and takes scripted answers. Like the
// module that drives it, it is used from one thread at a time.
#include "morvarelay_control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zorq_file.h"
#include "zorq_file_output.h"
#include "zorq_fileat.h"

namespace {

// On Linux, glibc keeps a POSIX named semaphore called /morvarelay under this path.
const char kSemaphorePath[] = "/dev/shm/sem.morvarelay";

// A context holds at most one of these per event number, and the callback is not null;
// MORVARELAY_SubscribeEvent keeps both rules.
struct Subscription {
  int32_t event;
  MORVARELAY_EventCallback callback;
  void *user;
};

// with_data and with_text keep null apart from empty: without data the callback gets a null
// record, without text a record whose text pointer is null. The text is stored without a
// terminator, which MORVARELAY_Duplicate adds when it fires the event.
struct ScriptedEvent {
  int32_t event;
  bool with_data;
  bool with_text;
  std::vector<int32_t> text;
  uint64_t total;
  uint64_t finished;
};

struct Offer {
  std::string catalogue;
  MORVARELAY_EntityItem component;
};

// Everything scripted and recorded sits in this one object, so that a reset is a single
// assignment. The member initialisers are therefore the defaults a test starts from.
struct State {
  std::vector<morvarelay::Call> calls;
  std::map<std::string, int32_t> statuses;
  std::map<int32_t, std::vector<int32_t>> texts;
  // Used as a set: being present is what counts. A status is in this map or in texts, not in both,
  // which morvarelay_set_text ensures.
  std::map<int32_t, bool> silent_texts;
  MORVA_Version version{5, 2000, 1234, 7};
  std::vector<Offer> offers;
  std::vector<ScriptedEvent> events;
  bool no_information = false;
  uint64_t listed_count = 0;
  bool information_on_failure = false;
  int contexts = 0;
  int data = 0;
  int64_t next_context = 1;
};

State &state() {
  static State *s = new State;  // outlives every caller, also at exit
  return *s;
}

}  // namespace

// The object behind the handle given to callers. It is owned by the caller from
// MORVARELAY_CreateContext until MORVARELAY_DestroyContext and is not part of State, so a reset
// leaves it alive.
struct MORVARELAY_ContextRec {
  int64_t id;
  std::string repository;
  std::vector<Subscription> subscriptions;
};

namespace {

// A scripted status wins over the fallback. Throughout, values above 0 mean success and 0 or below
// failure; the usual fallbacks are 1, or -2 when a required argument is null.
int32_t Scripted(const char *call, int32_t fallback) {
  auto &st = state().statuses;
  auto it = st.find(call);
  return it == st.end() ? fallback : it->second;
}

// The reference points into a vector, so it holds only until the next Record call or a reset. Code
// that runs callbacks must keep the index instead, as MORVARELAY_Duplicate does.
morvarelay::Call &Record(const char *name) {
  state().calls.emplace_back();
  state().calls.back().name = name;
  return state().calls.back();
}

// Copies the characters, so the record does not depend on the caller's buffer. Null stays marked
// as null, while an empty string gives null = false with no characters.
morvarelay::WideArg Wide(const wchar_t *w) {
  morvarelay::WideArg a;
  if (w) {
    a.null = false;
    for (; *w; ++w) a.chars.push_back(static_cast<int32_t>(*w));
  }
  return a;
}

// The relay's own narrow form of a wide path: the low byte of each character.
std::string Narrow(const wchar_t *w) {
  // A path that was widened byte by byte comes back exactly; a character above 0xFF loses its
  // upper bits, so 0x141 becomes 0x41. Null gives an empty string.
  std::string s;
  if (w)
    for (; *w; ++w) s.push_back(static_cast<char>(*w & 0xFF));
  return s;
}

// The version is not part of the name, so two versions of a component share their file names and
// the one duplicated later replaces the earlier archive. Six numbers of at most 11 characters plus
// six letters need 73 bytes with the terminator, well within the buffer.
std::string IdentityText(const MORVARELAY_EntityItem &e) {
  char buf[128];
  snprintf(buf, sizeof buf, "c%dt%dl%dp%dr%do%d", e.klass, e.type, e.language, e.platform, e.region, e.oem);
  return buf;
}

// Copies the lists in depth, so the record stays readable after the caller frees its arrays.
void RecordLists(morvarelay::Call &c, const MORVARELAY_Product *products, uint64_t product_count,
                 const MORVARELAY_Source *sources, uint64_t source_count) {
  c.has_lists = true;
  c.products_null = products == nullptr;
  c.product_count = product_count;
  // A null array is not read, whatever its count says; the count is recorded as passed. The same
  // holds for the components and the sources below.
  for (uint64_t i = 0; products && i < product_count; ++i) {
    morvarelay::ProductRec p;
    p.identity = products[i].identity;
    p.components_null = products[i].components == nullptr;
    p.component_count = products[i].component_count;
    for (uint64_t j = 0; products[i].components && j < products[i].component_count; ++j)
      p.components.push_back(products[i].components[j]);
    c.products.push_back(p);
  }
  c.sources_null = sources == nullptr;
  c.source_count = source_count;
  for (uint64_t i = 0; sources && i < source_count; ++i) {
    morvarelay::SourceRec s;
    s.url = Wide(sources[i].url);
    s.reserved0 = sources[i].reserved0;
    s.reserved1 = sources[i].reserved1;
    if (const MORVARELAY_Proxy *x = sources[i].proxy) {
      s.has_proxy = true;
      // Shows where the caller placed the record: a proxy directly behind an array of two sources
      // gives 2 * sizeof(MORVARELAY_Source).
      s.proxy_offset = reinterpret_cast<const char *>(x) - reinterpret_cast<const char *>(sources);
      s.proxy.kind = x->kind;
      s.proxy.reserved0 = x->reserved0;
      s.proxy.host = Wide(x->host);
      s.proxy.port = x->port;
      // Starts from true and turns false for good at the first byte that is not zero.
      for (uint8_t b : x->reserved1) s.proxy.reserved1_zero = s.proxy.reserved1_zero && b == 0;
      s.proxy.user = Wide(x->user);
      s.proxy.password = Wide(x->password);
    }
    c.sources.push_back(s);
  }
}

// What the given sources offer of a product's class and type.
std::vector<MORVARELAY_EntityItem> Offered(const MORVARELAY_EntityItem &product, const MORVARELAY_Source *sources,
                                           uint64_t source_count) {
  // With no sources the unnamed catalogue is searched. Sources without a URL add no name, so a
  // list made up of such sources offers nothing.
  std::vector<std::string> catalogues;
  if (source_count == 0 || !sources) {
    catalogues.push_back("");
  } else {
    for (uint64_t i = 0; i < source_count; ++i)
      if (sources[i].url) catalogues.push_back(Narrow(sources[i].url));
  }
  std::vector<MORVARELAY_EntityItem> out;
  // Walking the offers rather than the catalogues keeps the order in which they were made, and
  // lists an offer once even if two sources name its catalogue.
  for (const Offer &o : state().offers) {
    bool named = false;
    for (const std::string &c : catalogues) named = named || c == o.catalogue;
    if (named && o.component.klass == product.klass && o.component.type == product.type) out.push_back(o.component);
  }
  return out;
}

// Builds the result in the layout that MORVARELAY_DestroyData takes apart: one block for the head,
// one for the products and one of components per product. They come from calloc because they are
// released with free. The caller owns the result.
MORVARELAY_Information *NewInformation(const std::vector<std::pair<MORVARELAY_EntityItem,
                                                                   std::vector<MORVARELAY_EntityItem>>> &entries) {
  auto *info = static_cast<MORVARELAY_Information *>(calloc(1, sizeof(MORVARELAY_Information)));
  if (!info) return nullptr;
  info->product_count = entries.size();
  // The spare element keeps the size above zero, since calloc may return null for a size of 0. An
  // empty result thus still carries an array.
  info->products = static_cast<MORVARELAY_Product *>(calloc(entries.size() + 1, sizeof(MORVARELAY_Product)));
  for (size_t i = 0; i < entries.size(); ++i) {
    MORVARELAY_Product &p = info->products[i];
    p.identity = entries[i].first;
    p.component_count = entries[i].second.size();
    p.components = static_cast<MORVARELAY_EntityItem *>(
        calloc(entries[i].second.size() + 1, sizeof(MORVARELAY_EntityItem)));
    for (size_t j = 0; j < entries[i].second.size(); ++j) p.components[j] = entries[i].second[j];
  }
  // Counted here and taken back in MORVARELAY_DestroyData, which makes the data balance.
  ++state().data;
  return info;
}

// Calls the context's callback for an event, as the real relay would: the
// subscription of that number, or for a number without one the first
// subscription there is.
void Fire(MORVARELAY_ContextRec *ctx, int32_t event, const MORVARELAY_EventData *data) {
  const Subscription *sub = nullptr;
  for (const Subscription &s : ctx->subscriptions)
    if (s.event == event) sub = &s;
  // Numbers 0 to 5 without a subscription are dropped silently. Any other number goes to the
  // oldest subscription: with 4 and 1 subscribed in that order, event 9 reaches the callback of 4,
  // which is still told 9.
  if (!sub && (event < 0 || event > 5) && !ctx->subscriptions.empty()) sub = &ctx->subscriptions.front();
  if (!sub) return;
  // Copied out first, because the callback may subscribe again and so move the vector that sub
  // points into.
  MORVARELAY_EventCallback cb = sub->callback;
  void *user = sub->user;
  // The event is recorded after the callback returns, so relay calls made inside it come before it
  // in the record. The answer is recorded but steers nothing. The context must still exist
  // afterwards, as its id is read below.
  int32_t answer = cb(event, data, user);
  morvarelay::Call &c = Record("event");
  c.numbers["context"] = ctx->id;
  c.numbers["event"] = event;
  c.numbers["answer"] = answer;
  c.numbers["with_data"] = data != nullptr;
}

void FireText(MORVARELAY_ContextRec *ctx, int32_t event, const std::string &text, uint64_t total,
              uint64_t finished) {
  // Each char becomes one wide character. The text and the data record live on this frame, so a
  // callback that needs them later must copy them.
  std::vector<wchar_t> w(text.begin(), text.end());
  w.push_back(0);
  MORVARELAY_EventData d{w.data(), total, finished};
  Fire(ctx, event, &d);
}

// Files of the repository the caller names, through the walk: a new file
// renamed into place, or appended to by the safe writer; never through a
// link someone else could have put there, never into a FIFO.
bool WriteFile(const std::string &path, const std::string &bytes, bool append) {
  if (!append) return zorq_write_output(path, bytes, 0644) == 0;
  int fd = zorq_open_for_write(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return false;
  // A short write counts as failure, not just an error return.
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // close stands first in the condition so that the descriptor is released even when the write
  // failed; an error from close fails the whole write too.
  return close(fd) == 0 && ok;
}

// mkdir of path's last name in its directory held by the walk; 0 or errno.
int MakeDir(const std::string &path) {
  // Makes the last directory only; its parents must exist. EEXIST is returned like any other
  // error, and the caller decides whether it matters.
  const ZorqFileatHow how = zorq_fileat_as_spelled();
  int dir = -1;
  std::string leaf;
  int rc = zorq_fileat_walk(path, how, &dir, &leaf);
  // The walk reports errors as negative errno values, turned positive here; a path it refuses is
  // reported as ELOOP.
  if (rc != 0) return zorq_fileat_refused(rc) ? ELOOP : -rc;
  // errno is saved before close, which could overwrite it.
  rc = mkdirat(dir, leaf.c_str(), 0755) == 0 ? 0 : errno;
  close(dir);
  return rc;
}

}  // namespace

namespace morvarelay {
// This is the live record, not a copy: a later relay call can move its elements and a reset
// empties it.
const std::vector<Call> &Calls() { return state().calls; }
}  // namespace morvarelay

extern "C" {

// Assigning over the object keeps its address. Contexts and results still held by a caller are not
// freed, but the balances restart at 0, so a context made before a reset and destroyed after it
// leaves the balance at -1. Context ids start again at 1.
void morvarelay_reset(void) {
  State &s = state();
  s = State();
}

void morvarelay_set_status(const char *call, int32_t status) { state().statuses[call] = status; }

void morvarelay_set_text(int32_t status, const int32_t *chars, size_t count) {
  // Each branch removes the status from the other map, so the latest setting wins.
  if (!chars) {
    state().silent_texts[status] = true;
    state().texts.erase(status);
    return;
  }
  // Longer texts are cut, because the raw copy in MORVARELAY_GetStatusMessage writes every stored
  // character into the caller's buffer.
  if (count > MORVARELAY_STATUS_MESSAGE_CHARS) count = MORVARELAY_STATUS_MESSAGE_CHARS;
  state().silent_texts.erase(status);
  state().texts[status].assign(chars, chars + count);
}

void morvarelay_set_version(uint64_t major, uint64_t minor, uint64_t build, uint64_t revision) {
  state().version = MORVA_Version{major, minor, build, revision};
}

void morvarelay_offer(const char *catalogue, const MORVARELAY_EntityItem *component) {
  // A null catalogue becomes the empty name, the one Offered searches when no source is given. The
  // component is copied and must not be null.
  state().offers.push_back(Offer{catalogue ? catalogue : "", *component});
}

void morvarelay_set_no_information(int on) { state().no_information = on != 0; }

void morvarelay_set_listed_count(uint64_t count) { state().listed_count = count; }

void morvarelay_set_information_on_failure(int on) { state().information_on_failure = on != 0; }

void morvarelay_add_event(int32_t event, int with_data, const int32_t *text, size_t count, uint64_t total,
                          uint64_t finished) {
  ScriptedEvent e{event, with_data != 0, text != nullptr, {}, total, finished};
  // Without text the count is ignored. The text is copied, so the caller's buffer may go away at
  // once.
  if (text) e.text.assign(text, text + count);
  state().events.push_back(e);
}

int morvarelay_context_balance(void) { return state().contexts; }
int morvarelay_data_balance(void) { return state().data; }

// Shows the pattern of the entry points: record the call first, then settle its status, so that
// failed calls appear in the record as well.
MORVARELAY_Status MORVARELAY_Startup(int32_t flags) {
  morvarelay::Call &c = Record("Startup");
  c.numbers["flags"] = flags;
  return c.status = Scripted("Startup", 1);
}

MORVARELAY_Status MORVARELAY_Shutdown(void) {
  morvarelay::Call &c = Record("Shutdown");
  return c.status = Scripted("Shutdown", 1);
}

MORVARELAY_Status MORVARELAY_GetVersion(MORVA_Version *version) {
  morvarelay::Call &c = Record("GetVersion");
  c.status = Scripted("GetVersion", 1);
  // On failure the caller's structure is left untouched.
  if (c.status > 0 && version) *version = state().version;
  return c.status;
}

MORVARELAY_Status MORVARELAY_GetStatusMessage(wchar_t *buffer, MORVARELAY_Status status) {
  morvarelay::Call &c = Record("GetStatusMessage");
  c.numbers["of"] = status;
  c.status = Scripted("GetStatusMessage", 1);
  // The status of this call itself does not decide whether text is written: a scripted failure
  // still fills the buffer. A silent status leaves it exactly as the caller had it.
  if (!buffer || state().silent_texts.count(status)) return c.status;
  auto it = state().texts.find(status);
  if (it != state().texts.end()) {
    // Copied without a terminator, so a caller sees whatever its buffer held behind the text. The
    // default texts below do end in a zero.
    for (size_t i = 0; i < it->second.size(); ++i) buffer[i] = static_cast<wchar_t>(it->second[i]);
    return c.status;
  }
  // The longest default text, relay success with a ten-digit number, takes 25 places including the
  // terminator.
  char text[MORVARELAY_STATUS_MESSAGE_CHARS];
  switch (status) {
    case 1: snprintf(text, sizeof text, "relay ready"); break;
    case 2: snprintf(text, sizeof text, "relay already running"); break;
    case 0: snprintf(text, sizeof text, "relay failure"); break;
    default: snprintf(text, sizeof text, status > 0 ? "relay success %d" : "relay error %d", status); break;
  }
  size_t i = 0;
  for (; text[i]; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
  buffer[i] = 0;
  return c.status;
}

MORVARELAY_Status MORVARELAY_CreateContext(MORVARELAY_Context *context, const wchar_t *repository) {
  morvarelay::Call &c = Record("CreateContext");
  c.path = Wide(repository);
  // The relay's start-up semaphore exists from the first attempt on, also
  // when the context cannot be made.
  int fd = zorq_open_for_write(kSemaphorePath, O_WRONLY);
  if (fd >= 0) close(fd);
  // A missing repository fails with -2 unless a status is scripted. Whether the directory exists
  // is not checked; MORVARELAY_Duplicate makes it when needed.
  c.status = Scripted("CreateContext", repository ? 1 : -2);
  if (c.status <= 0) {
    // A failed call sets the handle to null, so the caller does not keep an old value.
    if (context) *context = nullptr;
    return c.status;
  }
  auto *ctx = new MORVARELAY_ContextRec{state().next_context++, Narrow(repository), {}};
  c.numbers["context"] = ctx->id;
  ++state().contexts;
  if (context) *context = ctx;
  return c.status;
}

MORVARELAY_Status MORVARELAY_DestroyContext(MORVARELAY_Context context) {
  morvarelay::Call &c = Record("DestroyContext");
  c.status = Scripted("DestroyContext", context ? 1 : -2);
  // A null handle is recorded, but changes no balance.
  if (!context) return c.status;
  c.numbers["context"] = context->id;
  // The context goes away whatever the status says, so a scripted failure does not leave it alive.
  // The id was recorded above, before the delete.
  --state().contexts;
  delete context;
  return c.status;
}

MORVARELAY_Status MORVARELAY_GetInformation(MORVARELAY_Context context, const MORVARELAY_Product *products,
                                            uint64_t product_count, const MORVARELAY_Source *sources,
                                            uint64_t source_count, MORVARELAY_Information **information) {
  morvarelay::Call &c = Record("GetInformation");
  RecordLists(c, products, product_count, sources, source_count);
  if (context) c.numbers["context"] = context->id;
  c.status = Scripted("GetInformation", context ? 1 : -2);
  // In this case and the next the caller's pointer is not written at all, so it keeps the value it
  // had before the call.
  if (!information || state().no_information) return c.status;
  if (c.status <= 0 && !state().information_on_failure) return c.status;
  std::vector<std::pair<MORVARELAY_EntityItem, std::vector<MORVARELAY_EntityItem>>> entries;
  // Each requested product gets an entry, even when nothing is offered for it. Components named in
  // the request are ignored here, unlike in MORVARELAY_Duplicate.
  for (uint64_t i = 0; products && i < product_count; ++i)
    entries.emplace_back(products[i].identity, Offered(products[i].identity, sources, source_count));
  *information = NewInformation(entries);
  // Changes the claimed number only: with one offer and a listed count of 3, the entry says 3
  // while its array holds one real component.
  if (*information && state().listed_count)
    for (uint64_t i = 0; i < (*information)->product_count; ++i)
      (*information)->products[i].component_count = state().listed_count;
  return c.status;
}

MORVARELAY_Status MORVARELAY_Duplicate(MORVARELAY_Context context, const MORVARELAY_Product *products,
                                       uint64_t product_count, const MORVARELAY_Source *sources,
                                       uint64_t source_count, MORVARELAY_Information **information) {
  // Taken before Record, so it is the position this call's record will have. It stays usable when
  // callbacks add calls and the vector moves.
  size_t index = state().calls.size();
  {
    // The block ends this reference before any callback can run and invalidate it.
    morvarelay::Call &c = Record("Duplicate");
    RecordLists(c, products, product_count, sources, source_count);
    if (context) c.numbers["context"] = context->id;
    c.status = Scripted("Duplicate", context ? 1 : -2);
    if (c.status <= 0) {
      // A result handed out on failure has no products, whatever was requested.
      if (information && state().information_on_failure) *information = NewInformation({});
      return c.status;
    }
  }
  // Kept in a local, so the return value survives a reset made by a callback.
  int32_t status = state().calls[index].status;
  // A callback may reset the stand-in: the record of this call then is gone.
  auto fail = [index](int32_t st) {
    if (index < state().calls.size()) state().calls[index].status = st;
    return st;
  };
  // Decided once, so a callback that resets or adds events cannot switch between scripted and
  // default events halfway.
  const bool scripted = !state().events.empty();
  // What to copy: the components a product names, else all it is offered.
  std::vector<std::pair<MORVARELAY_EntityItem, std::vector<MORVARELAY_EntityItem>>> entries;
  size_t total = 0;
  for (uint64_t i = 0; products && i < product_count; ++i) {
    std::vector<MORVARELAY_EntityItem> comps;
    // Components named by the caller are taken as they are, without a look at the offers. A null
    // or empty list falls back to what the sources offer.
    if (products[i].components && products[i].component_count)
      comps.assign(products[i].components, products[i].components + products[i].component_count);
    else
      comps = Offered(products[i].identity, sources, source_count);
    total += comps.size();
    entries.emplace_back(products[i].identity, comps);
  }
  const std::string repo = context->repository;
  if (repo.empty()) return fail(-3);
  // The outcome is not needed: an existing directory is fine, and if it could not be made, making
  // packages inside it fails next.
  MakeDir(repo);
  const std::string packages = repo + "/packages";
  int made = MakeDir(packages);
  if (made != 0 && made != EEXIST) return fail(-3);

  if (scripted) {
    // Copied: a callback may reset the stand-in.
    std::vector<ScriptedEvent> events = state().events;
    // Scripted events all fire here, before the first file is written, whereas the default events
    // are spread around each component.
    for (const ScriptedEvent &e : events) {
      std::vector<wchar_t> w(e.text.begin(), e.text.end());
      w.push_back(0);
      MORVARELAY_EventData d{e.with_text ? w.data() : nullptr, e.total, e.finished};
      Fire(context, e.event, e.with_data ? &d : nullptr);
    }
  }
  // Counts finished components. With two to copy, the events of number 4 carry (total 2, finished
  // 0) and then (2, 1), those of number 0 carry (2, 1) and (2, 2), and the closing event carries
  // (2, 2).
  size_t done = 0;
  for (const auto &entry : entries) {
    for (const MORVARELAY_EntityItem &comp : entry.second) {
      const std::string id = IdentityText(comp);
      if (!scripted) FireText(context, 4, id, total, done);  // downloadbegin
      bool ok = WriteFile(packages + "/" + id + "_full.zip", "full " + id + "\n", false) &&
                WriteFile(packages + "/" + id + "_merged.zip", "merged " + id + "\n", false);
      char line[256];
      // The revision is left out: class 1, type 2 in version 5.0.2000.3 gives
      // c1t2l-1p-1r-1o-1=5.0.2000. The longest line has 136 characters, so the buffer suffices.
      snprintf(line, sizeof line, "%s=%llu.%llu.%llu\n", id.c_str(), (unsigned long long)comp.version.major,
               (unsigned long long)comp.version.minor, (unsigned long long)comp.version.build);
      // The call stands before ok, so the line is appended even when an archive failed. Repeated
      // duplications add further lines rather than replace old ones.
      ok = WriteFile(repo + "/server.ini", line, true) && ok;
      // Stops at the first failed component. Files and lines written so far stay, no closing event
      // fires and the caller's information pointer is not set.
      if (!ok) return fail(-3);
      ++done;
      if (!scripted) {
        FireText(context, 1, id, 100, 100);                                    // progress
        FireText(context, 0, "packages/" + id + "_full.zip", total, done);    // download
      }
    }
  }
  if (!scripted) FireText(context, 5, "duplication done", total, done);  // downloadend
  if (information && !state().no_information) *information = NewInformation(entries);
  return status;
}

// Takes results made by NewInformation. As with contexts, a scripted failure changes the returned
// status but not the release; null is recorded and leaves the balance alone.
MORVARELAY_Status MORVARELAY_DestroyData(MORVARELAY_Information *information) {
  morvarelay::Call &c = Record("DestroyData");
  c.numbers["null"] = information == nullptr;
  c.status = Scripted("DestroyData", 1);
  if (!information) return c.status;
  // Relies on product_count and the array pointers being as they were handed out. The component
  // counts are not used, so a listed count that claims too many does no harm here.
  for (uint64_t i = 0; i < information->product_count; ++i) free(information->products[i].components);
  free(information->products);
  free(information);
  --state().data;
  return c.status;
}

MORVARELAY_Status MORVARELAY_ExportComponent(MORVARELAY_Context context, MORVARELAY_EntityItem component,
                                             const wchar_t *destination) {
  morvarelay::Call &c = Record("ExportComponent");
  c.path = Wide(destination);
  c.has_component = true;
  c.component = component;
  if (context) c.numbers["context"] = context->id;
  // Both the context and the destination are needed for the default success. The component is not
  // compared with the offers or with what was duplicated.
  c.status = Scripted("ExportComponent", context && destination ? 1 : -2);
  if (c.status <= 0) return c.status;
  const std::string id = IdentityText(component);
  // A file that cannot be written turns the success into -3, in the record as well as in the
  // return value.
  if (!WriteFile(Narrow(destination) + "/" + id + ".exported", "exported " + id + "\n", false)) c.status = -3;
  return c.status;
}

// Options are recorded for the test to check; they change nothing in how later calls behave.
MORVARELAY_Status MORVARELAY_SetOption(MORVARELAY_Context context, int32_t option, int64_t value) {
  morvarelay::Call &c = Record("SetOption");
  if (context) c.numbers["context"] = context->id;
  c.numbers["option"] = option;
  c.numbers["value"] = value;
  return c.status = Scripted("SetOption", context ? 1 : -2);
}

MORVARELAY_Status MORVARELAY_SubscribeEvent(MORVARELAY_Context context, int32_t event,
                                            MORVARELAY_EventCallback callback, void *user) {
  morvarelay::Call &c = Record("SubscribeEvent");
  c.numbers["event"] = event;
  c.numbers["callback"] = callback != nullptr;
  c.numbers["user"] = user != nullptr;
  c.status = Scripted("SubscribeEvent", context ? 1 : -2);
  // Returned early because the id and the subscriptions below need a context.
  if (!context) return c.status;
  c.numbers["context"] = context->id;
  // A null callback is recorded and can succeed, but stores nothing and leaves an existing
  // subscription in place.
  if (c.status > 0 && callback) {
    for (Subscription &s : context->subscriptions)
      if (s.event == event) {
        // Replaced in place, so the order of subscriptions stays the same. That order matters to
        // Fire, which sends numbers outside 0 to 5 to the first one when none matches.
        s = Subscription{event, callback, user};
        return c.status;
      }
    context->subscriptions.push_back(Subscription{event, callback, user});
  }
  return c.status;
}

}  // extern "C"
