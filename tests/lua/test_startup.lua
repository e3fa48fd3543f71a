-- Start-up, mode, version, ok and the status texts of the update module.
local T = require "testlib"
local update = require "update"
local relay = require "fakerelay"

-- Before any start-up: nothing started, and the triple of status 0.
T.eq("get_mode before any start-up", T.pack(update.get_mode()),
     T.pack(false, 0, 0, nil, 0, "relay failure"))
T.eq("no relay call but the status text", #T.calls(relay, "Startup"), 0)

do
  local keys = {}
  for k, v in pairs(update) do
    keys[#keys + 1] = k
    T.check("function " .. k, type(v) == "function")
  end
  table.sort(keys)
  T.eq("the fifteen functions", keys, {"components", "everything", "extract", "get_mode", "list", "ok",
       "patterns", "patternsExceptNqapi", "removexu", "set_mode", "shutdown", "startup", "tocomponent",
       "toproduct", "version"})
  T.check("no global is set", rawget(_G, "update") == nil)
end

-- Start-up statuses: 1 and 2 are started, others not; every attempt counts.
do
  local count = 0
  for _, c in ipairs({
    {status = 1, started = true, first = true},
    {status = 2, started = true, first = true},
    {status = 0, started = false, first = nil},
    {status = -5, started = false, first = nil},
    {status = 3, started = false, first = true},
  }) do
    relay.reset()
    relay.status("Startup", c.status)
    local r = T.pack(update.startup())
    count = count + 1
    T.eq("startup " .. c.status .. " triple", {r[1], r[2], r.n}, {c.first, c.status, 3})
    T.eq("startup " .. c.status .. " text", type(r[3]), "string")
    local m = T.pack(update.get_mode())
    T.eq("startup " .. c.status .. " get_mode", {m[1], m[2], m[3], m[5]}, {c.started, 0, count, c.status})
    T.eq("startup passes 0", T.calls(relay, "Startup")[1].flags, 0)
  end

  -- shutdown reports its own status and leaves the start-up state alone.
  relay.reset()
  relay.status("Shutdown", -2)
  T.eq("shutdown triple", T.pack(update.shutdown()), T.pack(nil, -2, "relay error -2"))
  T.eq("shutdown keeps the start-up state", T.pack(update.get_mode())[3], count)

  -- set_mode: 0 and 1 (as numbers or numeric strings) start the relay;
  -- anything else changes nothing and answers the previous start-up.
  relay.reset()
  relay.status("Startup", 2)
  T.eq("set_mode(1)", T.pack(update.set_mode(1)), T.pack(true, 2, "relay already running"))
  count = count + 1
  T.eq("set_mode(1) state", T.pack(update.get_mode()), T.pack(true, 1, count, true, 2, "relay already running"))
  for _, bad in ipairs({2, -1, "x", true, {}}) do
    relay.reset()
    T.eq("set_mode(" .. tostring(bad) .. ")", T.pack(update.set_mode(bad)),
         T.pack(true, 2, "relay already running"))
    T.eq("set_mode(" .. tostring(bad) .. ") starts nothing", #T.calls(relay, "Startup"), 0)
  end
  relay.reset()
  T.eq("set_mode() answers the last start-up", T.pack(update.set_mode()), T.pack(true, 2, "relay already running"))
  T.eq("set_mode() starts nothing", {update.get_mode()}, {true, 1, count, true, 2, "relay already running"})
  relay.reset()
  relay.status("Startup", 0)
  T.eq("set_mode('0')", T.pack(update.set_mode("0")), T.pack(nil, 0, "relay failure"))
  T.eq("set_mode('0') state", {update.get_mode()}, {false, 0, count + 1, nil, 0, "relay failure"})
end

-- version
do
  relay.reset()
  relay.version(12, 5, 1004, 3)
  local v, status, text = update.version()
  T.eq("version", {v, status, text},
       {{major = 12, minor = 5, build = 1004, revision = 3, string = "12.5.1004"}, 1, "relay ready"})
  relay.status("GetVersion", -7)
  T.eq("version failed", T.pack(update.version()), T.pack(nil, -7, "relay error -7"))
end

-- ok: an integer value that, as 32 bits, is above 0.
for _, c in ipairs({
  {1, true}, {0, false}, {-3, false}, {"4", true}, {"x", false}, {nil, false}, {true, false},
  {2147483648, false}, {4294967297, true}, {0.5, false}, {{}, false},
}) do
  T.eq("ok(" .. T.show(c[1]) .. ")", update.ok(c[1]), c[2])
end

-- Status texts: bytes of the relay's characters; what is not a byte is "?";
-- a text that fills the buffer without its NUL is cut to 63 characters; a
-- relay that writes nothing gives "".
do
  local full = {}
  for i = 1, 64 do full[i] = 65 + (i % 26) end
  local want63 = {}
  for i = 1, 63 do want63[i] = string.char(full[i]) end
  for _, c in ipairs({
    {"signed bytes", {-23, 65, 300}, "\233A?"},
    {"below 128 after a NUL", {72, 0, 73}, "H"},
    {"64 without NUL", full, table.concat(want63)},
    {"nothing written", false, ""},
    {"negative beyond a byte", {-200, 127, 128}, "8\127?"},
  }) do
    relay.reset()
    relay.status("Shutdown", 9)
    relay.text(9, c[2])
    T.eq("status text: " .. c[1], T.pack(update.shutdown()), T.pack(true, 9, c[3]))
  end
end

T.finish()
