-- Repository operations against the relay stand-in: what reaches the relay,
-- what comes back, and that every call, error paths included, leaves no
-- relay context or result behind and removes the relay's semaphore file.
local T = require "testlib"
local update = require "update"
local relay = require "fakerelay"

local ENGINE = 0x48000132

-- Runs fn on a fresh stand-in (after setup, when given); checks the balance
-- and the semaphore; returns pcall's results packed.
local function run(name, fn, setup)
  relay.reset()
  os.remove(T.SEMAPHORE)
  if setup then setup() end
  local r = T.pack(pcall(fn))
  T.eq(name .. ": contexts and results released", {relay.balance()}, {0, 0})
  T.check(name .. ": semaphore file removed", not T.exists(T.SEMAPHORE))
  return r
end

local function results(name, r, want)
  T.check(name .. ": no error", r[1], tostring(r[2]))
  local got = {n = r.n - 1}
  for i = 2, r.n do got[i - 1] = r[i] end
  return T.eq(name .. ": results", got, want)
end

local function raised(name, r, want)
  if not T.check(name .. ": raises", not r[1], "no error") then return end
  local text = type(r[2]) == "string" and r[2]:match("^[^\n]-:%d+: (.*)$") or r[2]
  T.check(name .. ": message", r[2] == want or text == want, "raised " .. T.show(r[2]) .. ", want " .. T.show(want))
end

local function one(name, call)
  local calls = T.calls(relay, call)
  T.eq(name .. ": one " .. call, #calls, 1)
  return calls[1] or {}
end

-- The entity of a record, as the stand-in reports it.
local function entity(klass, type, language, major, minor, build)
  return {klass = klass, type = type, language = language or -1, platform = -1, region = -1, oem = -1,
          major = major or 0, minor = minor or 0, build = build or 0, revision = 0}
end

local repo = T.tmpdir()
local out = T.tmpdir()
local RELAY_READY = "relay ready"

-- Products and sources as the relay receives them.
do
  local r = run("one string product, nil sources", function() return update.list(repo, "c3t4", nil) end)
  local c = one("one string product", "GetInformation")
  T.eq("one string product: products", {c.product_count, c.products_null, #c.products}, {1, false, 1})
  local p = c.products[1] or {}
  T.eq("one string product: identity", {p.klass, p.type, p.language, p.components_null, p.component_count},
       {3, 4, -1, true, 0})
  T.eq("one string product: no sources", {c.source_count, c.sources_null}, {0, true})
  T.eq("one string product: the entry without components comes back", r[2] and r[2][1] and r[2][1].name,
       "c3t4v0.0.0l-1p-1r-1o-1")
  T.eq("one string product: triple", {r[3], r[4], r.n}, {1, RELAY_READY, 4})
  T.eq("one string product: the context's path", one("context", "CreateContext").path, T.chars(repo))

  run("products table, raw", function()
    local products = setmetatable({"c3t4", "c22t2213l1"}, {
      __len = function() return 7 end, __index = function() error("read through a metamethod") end})
    return update.list(repo, products)
  end)
  c = one("products table", "GetInformation")
  T.eq("products table: both, raw length", {c.product_count, c.products[1].type, c.products[2].klass,
       c.products[2].language}, {2, 4, 22, 1})
  run("empty products table", function() return update.list(repo, {}) end)
  T.eq("empty products table", one("empty products", "GetInformation").product_count, 0)

  run("sources", function()
    return update.list(repo, "c3t4", {
      "http://plain-string",
      {url = "http://a"},
      {url = "http://b", proxy = {type = 2, host = "proxy", port = 65537.9, user = "who", password = "pw"}},
      {url = "http://c", proxy = {type = 1, user = "who", port = 80, password = "pw"}},
      {proxy = {host = "h", type = 0}},
      42,
    })
  end)
  c = one("sources", "GetInformation")
  local s = c.sources or {}
  T.eq("sources: count", {c.source_count, #s}, {6, 6})
  T.eq("sources: a plain string element has no URL", {s[1].url, s[1].proxy}, {false, nil})
  T.eq("sources: url", {s[2].url, s[2].proxy}, {T.chars("http://a"), nil})
  T.eq("sources: proxy in the same block, after the sources", s[3].proxy_offset, 6 * 32 + 2 * 40)
  T.eq("sources: proxy", s[3].proxy, {kind = 1, reserved0 = 0, reserved1_zero = true, port = 1,
       host = T.chars("proxy"), user = T.chars("who"), password = T.chars("pw")})
  T.eq("sources: a proxy without host is none", {s[4].url, s[4].proxy}, {T.chars("http://c"), nil})
  T.eq("sources: kind 0, no user or password, port 0", {s[5].url, s[5].proxy_offset, s[5].proxy},
       {false, 6 * 32 + 4 * 40, {kind = 0, reserved0 = 0, reserved1_zero = true, port = 0, host = T.chars("h"),
                                 user = false, password = false}})
  T.eq("sources: a number element has no URL", s[6].url, false)
  for i = 1, #s do T.eq("sources: words left 0 (" .. i .. ")", {s[i].reserved0, s[i].reserved1}, {0, 0}) end

  run("one string source", function() return update.list(repo, "c3t4", 1234) end)
  c = one("one string source", "GetInformation")
  T.eq("one string source", {c.source_count, c.sources[1].url, c.sources[1].proxy}, {1, T.chars("1234"), nil})

  run("sources __len honoured", function()
    return update.list(repo, "c3t4", setmetatable({}, {__len = function() return 2 end,
      __index = function(_, i) return {url = "u" .. i} end}))
  end)
  c = one("sources __len", "GetInformation")
  T.eq("sources __len", {c.source_count, c.sources[2].url}, {2, T.chars("u2")})
  run("sources __len 0", function()
    return update.list(repo, "c3t4", setmetatable({"x"}, {__len = function() return 0 end}))
  end)
  c = one("sources __len 0", "GetInformation")
  T.eq("sources __len 0", {c.source_count, c.sources_null}, {0, true})
  -- The README's limit: 1024 sources are taken, one more is not.
  local function sources(n) return setmetatable({}, {__len = function() return n end}) end
  run("sources __len 1024", function() return update.list(repo, "c3t4", sources(1024)) end)
  c = one("sources __len 1024", "GetInformation")
  T.eq("sources __len 1024", c.source_count, 1024)
  local read = 0
  local r = run("sources __len 1025", function()
    update.list(repo, "c3t4", setmetatable({}, {__len = function() return 1025 end,
      __index = function() read = read + 1 end}))
  end)
  raised("sources __len 1025", r, "can't allocate source")
  T.eq("sources __len 1025: no entry read", read, 0)

  run("a byte above 0x7F in the path", function() return update.list(repo .. "/\233", "c3t4") end)
  local path = one("byte 0xE9", "CreateContext").path
  T.eq("byte 0xE9 reaches the relay as -23", path[#path], -23)
end

-- Bad arguments: the message, and nothing left open or allocated.
for _, c in ipairs({
  {"list()", function() update.list() end, "bad argument #1 to 'list' (expected repository path)"},
  {"list({})", function() update.list({}) end, "bad argument #1 to 'list' (expected repository path)"},
  {"list path with a zero byte", function() update.list(repo .. "\0x", "c3t4") end,
   "bad argument #1 to 'list' (expected repository path)"},
  {"everything()", function() update.everything() end, "bad argument #1 to 'everything' (expected repository path)"},
  {"components(false)", function() update.components(false) end,
   "bad argument #1 to 'components' (expected repository path)"},
  {"boolean product", function() update.list(repo, true) end, "expected products"},
  {"no products", function() update.patterns(repo) end, "expected products"},
  {"bad product in a table", function() update.list(repo, {"c3t4", "x3"}) end, "invalid product class"},
  {"bad product string", function() update.everything(repo, "c3t4l1p1r1o1l1") end, "too many fields"},
  {"bad extra product", function() update.components(repo, "c3t4", nil, nil, {"c3"}) end, "invalid product type"},
  {"extra products true", function() update.components(repo, "c3t4", nil, nil, true) end, "expected products"},
  {"sources true", function() update.list(repo, "c3t4", true) end, "expected sources"},
  {"sources __len -1", function()
    update.list(repo, "c3t4", setmetatable({}, {__len = function() return -1 end})) end, "expected sources"},
  {"sources __len not a number", function()
    update.list(repo, "c3t4", setmetatable({}, {__len = function() return "x" end})) end, "expected sources"},
  {"sources __len NaN", function()
    update.list(repo, "c3t4", setmetatable({}, {__len = function() return 0 / 0 end})) end, "expected sources"},
  {"sources __len 2^40", function()
    update.list(repo, "c3t4", setmetatable({}, {__len = function() return 2 ^ 40 end})) end,
   "can't allocate source"},
  {"sources __len 1e300", function()
    update.list(repo, "c3t4", setmetatable({}, {__len = function() return 1e300 end})) end,
   "can't allocate source"},
  {"options 5", function() update.list(repo, "c3t4", nil, 5) end, "not a table of options"},
  {"options key {}", function() update.list(repo, "c3t4", nil, {[{}] = true}) end, "options must be named"},
  {"options key true", function() update.everything(repo, "c3t4", nil, {[true] = 1}) end, "options must be named"},
  {"options after sources with a password", function()
    update.everything(repo, "c3t4", {{url = "u", proxy = {host = "h", password = "secret"}}}, {bogus = 1}) end,
   "bogus is not a valid option"},
  {"extract(r, c3t4): argument 3 first", function() update.extract("r", "c3t4") end,
   "bad argument #3 to 'extract' (expected destination directory)"},
  {"extract destination with a zero byte", function() update.extract(repo, "c3t4", out .. "\0") end,
   "bad argument #3 to 'extract' (expected destination directory)"},
  {"extract bad component", function() update.extract(repo, "c3", out) end,
   "bad argument #2 to 'extract' (invalid product type)"},
  {"extract table without extract", function() update.extract(repo, {}, out) end,
   "bad argument #2 to 'extract' (expected product id string)"},
  {"extract no repository", function() update.extract(nil, "c3t4", out) end,
   "bad argument #1 to 'extract' (expected repository path)"},
}) do
  raised(c[1], run(c[1], c[2]), c[3])
  local opened = #T.calls(relay, "CreateContext")
  T.eq(c[1] .. ": every context opened is destroyed", #T.calls(relay, "DestroyContext"), opened)
  T.eq(c[1] .. ": the relay operation is not called", #T.calls(relay, "GetInformation") +
       #T.calls(relay, "Duplicate") + #T.calls(relay, "ExportComponent"), 0)
end

-- Errors raised by the script while the module reads or builds: the same
-- error value goes on, and nothing stays open.
do
  local value = {}
  local r = run("sources __index raises", function()
    update.list(repo, "c3t4", setmetatable({}, {__len = function() return 3 end,
      __index = function(_, i) if i == 2 then error(value) end return {url = "u"} end}))
  end)
  T.eq("sources __index raises: the same value", {r[1], r[2]}, {false, value})
  r = run("sources __len raises", function()
    update.list(repo, "c3t4", setmetatable({}, {__len = function() error(value) end}))
  end)
  T.eq("sources __len raises: the same value", {r[1], r[2]}, {false, value})
  r = run("proxy field raises", function()
    update.list(repo, "c3t4", {{url = "u", proxy = setmetatable({host = "h"}, {__index = function() error(value) end})}})
  end)
  T.eq("proxy field raises: the same value", {r[1], r[2]}, {false, value})

  -- The information table needs string.format for product names.
  local saved = string
  r = run("string replaced", function()
    string = {format = function() error(value) end}
    update.list(repo, "c3t4")
  end)
  string = saved
  T.eq("string replaced: the error of the host's string.format", {r[1], r[2]}, {false, value})
  r = run("string missing", function()
    string = nil
    update.list(repo, "c3t4")
  end)
  string = saved
  T.check("string missing: an error", not r[1] and tostring(r[2]):find("string", 1, true), tostring(r[2]))
end

-- Relay failures come back as nil, the status and its text.
do
  local function status(call, s) return function() relay.status(call, s) end end
  local function ini(name) return function() T.write(repo .. "/server.ini", name) end end
  for _, c in ipairs({
    {"list, no context", function() return update.list(repo, "c3t4") end, status("CreateContext", 0),
     T.pack(nil, 0, "relay failure")},
    {"everything, no context", function() return update.everything(repo, "c3t4") end, status("CreateContext", -6),
     T.pack(nil, -6, "relay error -6")},
    {"extract, no context", function() return update.extract(repo, "c3t4", out) end, status("CreateContext", -1),
     T.pack(nil, -1, "relay error -1")},
    {"components, no context", function() return update.components(repo, "c3t4") end,
     status("CreateContext", 0), T.pack(nil, 0, "relay failure")},
    {"list fails", function() return update.list(repo, "c3t4") end, status("GetInformation", -3),
     T.pack(nil, -3, "relay error -3")},
    {"list fails with a result", function() return update.list(repo, "c3t4") end,
     function() relay.status("GetInformation", -3) relay.failinfo(true) end, T.pack(nil, -3, "relay error -3")},
    {"everything fails with a result", function() return update.everything(repo, "c3t4") end,
     function() relay.status("Duplicate", 0) relay.failinfo(true) end, T.pack(nil, 0, "relay failure")},
    {"list succeeds without information", function() return update.list(repo, "c3t4") end,
     function() relay.noinfo(true) end, T.pack(nil, 1, RELAY_READY)},
    {"list status 5", function() return update.list(repo, {}) end, status("GetInformation", 5),
     T.pack({}, 5, "relay success 5")},
    {"everything fails", function() return update.everything(repo, "c3t4") end, status("Duplicate", 0),
     T.pack(nil, 0, "relay failure")},
    {"patterns, listing fails", function() return update.patterns(repo, "c3t4") end,
     status("GetInformation", -1), T.pack(nil, -1, "relay error -1")},
    {"extract fails", function() return update.extract(repo, "c3t4", out) end, status("ExportComponent", -9),
     T.pack(nil, -9, "relay error -9")},
    {"destroying the context fails", function() return update.extract(repo, "c3t4", out) end,
     status("DestroyContext", -1), T.pack(true, 1, RELAY_READY)},
    {"an operation on the empty path", function() return update.everything("", "c3t4") end, nil,
     T.pack(nil, -3, "relay error -3")},
  }) do
    local r = run(c[1], function()
      T.write(repo .. "/server.ini", "untouched")
      return c[2]()
    end, c[3])
    results(c[1], r, c[4])
    local opened = 0
    for _, cc in ipairs(T.calls(relay, "CreateContext")) do opened = opened + (cc.status > 0 and 1 or 0) end
    T.eq(c[1] .. ": every context opened is destroyed", #T.calls(relay, "DestroyContext"), opened)
  end
  -- The clean-up runs whatever the duplication's status, and not without a context.
  for _, c in ipairs({
    {"after a failed duplication", function() return update.everything(repo, "c3t4") end, status("Duplicate", 0),
     "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n"},
    {"after a failed listing", function() return update.patterns(repo, "c3t4") end, status("GetInformation", -1),
     "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n"},
    {"without a context", function() return update.everything(repo, "c3t4") end, status("CreateContext", 0),
     "untouched"},
    {"never after list", function() return update.list(repo, "c3t4") end, nil, "untouched"},
    {"never after components", function() return update.components(repo, "c3t4", nil, {xu = false}) end, nil,
     "untouched"},
  }) do
    run("clean-up " .. c[1], function()
      T.write(repo .. "/server.ini", "untouched")
      return c[2]()
    end, c[3])
    T.eq("clean-up " .. c[1], T.read(repo .. "/server.ini"), c[4])
  end
end

-- Duplication: everything, the pattern filters, listed components.
do
  local function offers()
    relay.offer("", {klass = 3, type = 4, language = 1, major = 7, minor = 2000})
    relay.offer("", {klass = 3, type = 4, language = 2, major = 7, minor = 2000})
    relay.offer("", {klass = 3, type = 5, major = 1234567})
    relay.offer("", {klass = 22, type = 2213, major = 7, minor = 2300})
    relay.offer("", {klass = 22, type = 2214, major = 1})
    relay.offer("", {klass = 2, type = ENGINE, major = 12, minor = 5, build = 1004})
  end
  local products = {"c3t4", "c3t5", "c22t2213", "c22t2214", "c2t" .. ENGINE}

  local function duplicated()
    local c = one("duplicate", "Duplicate")
    local got = {}
    for _, p in ipairs(c.products or {}) do
      local comps = {}
      for _, e in ipairs(p.components) do comps[#comps + 1] = e.klass .. "/" .. e.type .. "/" .. e.language end
      got[#got + 1] = {p.klass .. "/" .. p.type, p.component_count, comps}
    end
    return got, c
  end

  for _, c in ipairs({
    {"patterns", function() return update.patterns(repo, products) end,
     {{"3/4", 2, {"3/4/1", "3/4/2"}}, {"3/5", 1, {"3/5/-1"}}, {"22/2213", 1, {"22/2213/-1"}}}},
    {"patternsExceptNqapi", function() return update.patternsExceptNqapi(repo, products) end,
     {{"3/5", 1, {"3/5/-1"}}, {"22/2213", 1, {"22/2213/-1"}}}},
    {"components listed by class and type", function()
      return update.components(repo, products, nil, nil, {"c3t5l9", "c2t" .. ENGINE .. "v9"}) end,
     {{"3/5", 1, {"3/5/-1"}}, {"2/" .. ENGINE, 1, {"2/" .. ENGINE .. "/-1"}}}},
    {"components, one extra string", function() return update.components(repo, products, nil, nil, "c22t2214") end,
     {{"22/2214", 1, {"22/2214/-1"}}}},
    {"components without extra products", function() return update.components(repo, products) end, {}},
  }) do
    local r = run(c[1], c[2], offers)
    T.eq(c[1] .. ": status", {r[1], r[3], r[4]}, {true, 1, RELAY_READY})
    T.eq(c[1] .. ": listed first", #T.calls(relay, "GetInformation"), 1)
    local got, dup = duplicated()
    T.eq(c[1] .. ": what is duplicated", got, c[3])
    T.eq(c[1] .. ": count", dup.product_count, #c[3])
  end

  -- everything duplicates the products as given and returns what was copied.
  local fresh = T.tmpdir()
  local r = run("everything", function()
    return update.everything(fresh, {"c3t4", "c22t2213"}, "cat", {xu = true})
  end, function()
    offers()
    relay.offer("cat", {klass = 3, type = 4, language = 4, major = 1})
  end)
  local c = one("everything", "Duplicate")
  T.eq("everything: products as given", {c.product_count, c.products[1].components_null, c.products[2].klass},
       {2, true, 22})
  T.eq("everything: what the named catalogue offers", {r[2][1].name, r[2][2].name, r[2][3].name, r[2][4]},
       {"c3t4v0.0.0l-1p-1r-1o-1", "c3t4l4p-1r-1o-1", "c22t2213v0.0.0l-1p-1r-1o-1", nil})
  T.eq("everything: packages written", T.ls(fresh .. "/packages"),
       {"c3t4l4p-1r-1o-1_full.zip", "c3t4l4p-1r-1o-1_merged.zip"})
end

-- Relay counts the filtered duplication cannot hold fail as memory does:
-- -4, nothing duplicated, the listing released.
for _, c in ipairs({
  -- unchecked, both would wrap to an allocation of 0 bytes
  {"one entry's count", {"c3t4"}, 2 ^ 61},
  {"the sum of eight entries' counts", {"c3t4", "c3t5", "c3t6", "c3t7", "c3t8", "c3t9", "c3t10", "c3t11"}, 2 ^ 58},
}) do
  local r = run("counts: " .. c[1], function() return update.patterns(repo, c[2]) end, function()
    relay.offer("", {klass = 3, type = 4})
    relay.offer("", {klass = 3, type = 5})
    relay.listedcount(c[3])
  end)
  results("counts: " .. c[1], r, T.pack(nil, -4, "relay error -4"))
  T.eq("counts: " .. c[1] .. ": no duplication", #T.calls(relay, "Duplicate"), 0)
  T.eq("counts: " .. c[1] .. ": listing released", #T.calls(relay, "DestroyData"), 1)
end

-- Statuses the module does not use: refused options and subscriptions, a
-- failed release; the operation goes on.
do
  local seen = 0
  local r = run("ignored statuses", function()
    return update.everything(repo, "c3t4", nil, {xu = true, maxmerge = 3, download = function() seen = seen + 1 end})
  end, function()
    relay.offer("", {klass = 3, type = 4, language = 1})
    relay.status("SetOption", -1)
    relay.status("SubscribeEvent", 0)
    relay.status("DestroyData", -1)
  end)
  T.eq("ignored statuses: result", {r[1], type(r[2]), r[3], r[4]}, {true, "table", 1, RELAY_READY})
  T.eq("ignored statuses: asked anyway", {#T.calls(relay, "SetOption"), #T.calls(relay, "SubscribeEvent")}, {1, 1})
  T.eq("ignored statuses: a refused subscription gets no events", seen, 0)
end

-- The information table: each product, then its components; friendly names
-- as keys, the later element winning; invalid identities leave a gap.
do
  local r = run("information table", function() return update.list(repo, {"c3t4", "c3t5", "c3t6"}) end,
    function()
      relay.offer("", {klass = 3, type = 4, language = 1, major = 1})
      relay.offer("", {klass = 3, type = 4, language = 1, major = 2})
      relay.offer("", {klass = 3, type = 5, language = -10})
      relay.offer("", {klass = 3, type = 5, language = 3})
    end)
  local info = r[2] or {}
  T.eq("information: order", {info[1].name, info[2].name, info[3].extract, info[4].name, info[5], info[6].name,
       info[7].name}, {"c3t4v0.0.0l-1p-1r-1o-1", "c3t4l1p-1r-1o-1", "c3t4v2.0.0l1p-1r-1o-1",
       "c3t5v0.0.0l-1p-1r-1o-1", nil, "c3t5l3p-1r-1o-1", "c3t6v0.0.0l-1p-1r-1o-1"})
  T.check("information: the later of a friendly name", rawequal(info.nqapi_english, info[3]))
  T.check("information: a product's friendly name", rawequal(info.nqapi_unknown, info[1]))
  T.eq("information: the product's own table", {info[1].klass, info[1].version, info[2].version,
       info[2].friendly}, {3, "0.000.00", "0.000.01", "nqapi_english"})
end

-- extract: the component record by value and the destination path.
do
  local info
  run("list for extract", function() info = update.list(repo, "c5t2") end,
      function() relay.offer("", {klass = 5, type = 2, language = 1, major = 7, minor = 5, build = 3}) end)
  local r = run("extract a listed table", function() return update.extract(repo, info[2], out) end)
  results("extract a listed table", r, T.pack(true, 1, RELAY_READY))
  local c = one("extract", "ExportComponent")
  T.eq("extract: the component", c.component, entity(5, 2, 1, 7, 5, 3))
  T.eq("extract: the destination", c.path, T.chars(out))
  T.eq("extract: written there", T.exists(out .. "/c5t2l1p-1r-1o-1.exported"), true)
  run("extract a table naming a string", function() return update.extract(repo, {extract = "c9t8v1.2.3"}, out) end)
  T.eq("extract: its extract field", one("extract field", "ExportComponent").component, entity(9, 8, -1, 1, 2000, 3))
end

T.finish()
