-- Component identity strings, their string forms, version display and
-- friendly names, as update scripts see them.
local T = require "testlib"
local update = require "update"
local relay = require "fakerelay"

local function hex(n) return string.format("%d", n) end

-- The identity a string parses to, as the relay receives it through
-- update.extract (the one way all ten fields reach C).
local repo = T.tmpdir()
local out = T.tmpdir()
local function parsed(s)
  relay.reset()
  local ok, status = update.extract(repo, s, out)
  assert(ok and status == 1, "extract failed")
  return T.calls(relay, "ExportComponent")[1].component
end

local function identity(klass, type, language, platform, region, oem, major, minor, build, revision)
  return {klass = klass, type = type, language = language, platform = platform, region = region, oem = oem,
          major = major, minor = minor, build = build, revision = revision}
end

-- The grammar: required class and type, optional version, up to four fields.
for _, c in ipairs({
  {"c3t4", identity(3, 4, -1, -1, -1, -1, 0, 0, 0, 0)},
  {"c5t2v3.45.6l2o-2", identity(5, 2, 2, -1, -1, -2, 3, 4500, 6, 0)},
  {"c1t2v3.0005.7.9", identity(1, 2, -1, -1, -1, -1, 3, 5, 7, 9)},
  {"ct", identity(0, 0, -1, -1, -1, -1, 0, 0, 0, 0)},
  {"c3t4v", identity(3, 4, -1, -1, -1, -1, 0, 0, 0, 0)},
  {"c3t4v7.", identity(3, 4, -1, -1, -1, -1, 7, 0, 0, 0)},
  {"c3t4v7.12345", identity(3, 4, -1, -1, -1, -1, 7, 1234, 0, 0)},
  {"c3t4l-", identity(3, 4, 0, -1, -1, -1, 0, 0, 0, 0)},
  {"c3t4l2p2r2o2", identity(3, 4, 2, 2, 2, 2, 0, 0, 0, 0)},
  {"c3t4l2l3p-7", identity(3, 4, 3, -7, -1, -1, 0, 0, 0, 0)},
  {"c-3t4", nil, "invalid product type"},
  {"", nil, "invalid product class"},
  {"x3t4", nil, "invalid product class"},
  {"c3", nil, "invalid product type"},
  {"c3x4", nil, "invalid product type"},
  {"c3t4q2", nil, "invalid field"},
  {"c3t4l1v2", nil, "invalid field"},
  {"c3t4v1.2.3.4.5", nil, "invalid field"},
  {"c3t4\0", nil, "invalid field"},
  {"c3t4l2p2r2o2l3", nil, "too many fields"},
  {"c3t4l2p2r2o2x", nil, "invalid field"},
  {"c3t4v7.123456", nil, "minor version too large"},
}) do
  local s, want, message = c[1], c[2], c[3]
  if want then
    T.eq("parse " .. T.show(s), parsed(s), want)
  else
    T.raises("parse " .. T.show(s), function() update.tocomponent(s) end,
             "bad argument #1 to 'tocomponent' (" .. message .. ")")
  end
end

-- Long digit runs wrap in 32 bits (class and fields) and 64 bits (version),
-- never overflow.
do
  local function wrap32(digits)
    local v = 0
    for d in digits:gmatch("%d") do v = (v * 10 + tonumber(d)) % 4294967296 end
    return v >= 2147483648 and v - 4294967296 or v
  end
  local long = ("9"):rep(3000)
  local got = parsed("c" .. long .. "t4v" .. long .. "." .. long:sub(1, 5) .. ".1l-" .. long)
  T.eq("long class wraps", got.klass, wrap32(long))
  T.eq("long negative field wraps", got.language, wrap32(long) == -2147483648 and -2147483648 or -wrap32(long))
  T.eq("long version parsed", {got.minor, got.build}, {9999, 1})
end

-- Non-strings and the results of tocomponent and toproduct.
T.raises("tocomponent({})", function() update.tocomponent({}) end,
         "bad argument #1 to 'tocomponent' (expected product id string)")
T.raises("tocomponent()", function() update.tocomponent() end,
         "bad argument #1 to 'tocomponent' (expected product id string)")
T.raises("toproduct(true)", function() update.toproduct(true) end,
         "bad argument #1 to 'toproduct' (expected product id string)")
T.raises("toproduct number", function() update.toproduct(34) end,
         "bad argument #1 to 'toproduct' (invalid product class)")
T.eq("tocomponent of an invalid identity", T.pack(update.tocomponent("c3t4l-10")), T.pack(nil))
T.eq("tocomponent of c3t4v7.2l1", update.tocomponent("c3t4v7.2l1"), {
  klass = 3, type = 4, language = 1, platform = -1, region = -1, oem = -1, version = "7.2",
  name = "c3t4l1p-1r-1o-1", extract = "c3t4v7.2000.0l1p-1r-1o-1", friendly = "nqapi_english"})
for _, c in ipairs({
  {"c3t4v7.2", "c3t4v7.2.0l-1p-1r-1o-1"},
  {"c3t4", "c3t4v0.0.0l-1p-1r-1o-1"},
  {"c5t2v3.45.6l2o-2", "c5t2v3.45.6l2p-1r-1o-2"},
  {"c1t1v2.0005.17", "c1t1v2.0005.17l-1p-1r-1o-1"},
  {"c1t1v2.1.3", "c1t1v2.1.3l-1p-1r-1o-1"},
}) do
  T.eq("toproduct " .. c[1], update.toproduct(c[1]), c[2])
end

-- The product string is made by the host's string.format; without it, an error.
do
  local saved = string
  string = {format = function(pattern, version) return pattern .. "|" .. version end}
  local got = update.toproduct("c3t4v7.2")
  string = nil
  local ok, err = pcall(update.toproduct, "c3t4")
  string = saved
  T.eq("toproduct through string.format", got, "c3t4v%sl-1p-1r-1o-1|7.2.0")
  T.check("toproduct without string", not ok and tostring(err):find("string", 1, true) ~= nil, tostring(err))
end

-- Version display by class and type.
local E = 0x48000132  -- a scan-engine type
for _, c in ipairs({
  -- class 3 pattern numbers (minor and build 0), N = 1234567
  {3, 4, "1234567", "12.345.67"},
  {3, 0x20000020, "1234567", "12.345.67"},
  {3, 0x20000040, "1234567", "12.345.67"},
  {3, 0x20000400, "1234567", "12.345.67"},
  {3, 0x40800000, "1234567", "12.345.67"},
  {3, 0x41000000, "1234567", "12.345.67"},
  {3, 0x48020000, "1234567", "12.345.67"},
  {3, 0x48040024, "1234567", "12.345.67"},
  {3, 0x48040025, "1234567", "12.345.67"},
  {3, 0x48040066, "1234567", "12.345.67"},
  {3, 0x48040193, "1234567", "12.345.67"},
  {3, 0x4000000, "1234567", "1234.567"},
  {3, 0x4000001, "1234567", "1234.567"},
  {3, 0x40000010, "1234567", "12345.67"},
  {3, 0x48000100, "1234567", "12.34567"},
  {3, 0x48040181, "1234567", "0.12345.67"},
  {3, 0x48040181, "123456789", "12.34567.89"},
  {3, 0x48040233, "1234567", "12.3.4567"},
  {3, 0x48008000, "1234567", "1234567"},
  {3, 0x48008000, "42", "42"},
  {3, 4, "7", "0.000.07"},
  -- class 3 with a minor or build: the general form
  {3, 4, "7.2", "7.2"},
  {3, 4, "7.0.5", "7.0.5"},
  -- scan engines: four-digit minor, one zero stripped, build when not 0
  {2, E, "12.0005.1004", "12.500.1004"},
  {2, E, "12.0", "12.000"},
  {2, E, "12.0.3", "12.000.3"},
  {2, 0x48000202, "1.25", "1.250"},
  {2, 0x48000203, "1.25", "1.250"},
  {2, 0x48000225, "1.25", "1.250"},
  {2, 0x48000228, "1.25", "1.250"},
  {2, 0x48000224, "1.25", "1.25"},
  {2, 0x48000229, "1.25", "1.25"},
  {5, E, "1.25", "1.25"},
  -- the rule-update component: one zero stripped
  {22, 2213, "7.23", "7.230"},
  {22, 2213, "7", "7.0"},
  -- everything else: up to three zeros stripped
  {5, 2, "7.2", "7.2"},
  {5, 2, "2.0005.17", "2.0005.17"},
  {5, 2, "7.1", "7.1"},
  {5, 2, "7.0.0", "7.0"},
}) do
  local s = string.format("c%dt%dv%s", c[1], c[2], c[3])
  T.eq("version of " .. s, update.tocomponent(s).version, c[4])
end

-- Friendly names.
for _, c in ipairs({
  {"c3t4l1", "nqapi_english"}, {"c3t4l2", "nqapi_china"}, {"c3t4l4", "nqapi_japan"},
  {"c3t4l3", "nqapi_unknown"}, {"c3t4", "nqapi_unknown"},
  {"c3t" .. hex(0x800) .. "l7", "mendor"}, {"c3t" .. hex(0x20000001), "vlk"},
  {"c3t" .. hex(0x20000020), "quellnet_white"}, {"c3t" .. hex(0x20000040), "quellnet_black"},
  {"c3t" .. hex(0x20000400), "nqapi_spyware"}, {"c3t" .. hex(0x40000010), "pwapi_da6"},
  {"c3t" .. hex(0x40800000), "molvane_white_list"},
  {"c3t" .. hex(0x48008000) .. "l1", "xelo_english"}, {"c3t" .. hex(0x48008000) .. "l2", "xelo_china"},
  {"c3t" .. hex(0x48008000) .. "l4", "xelo_japan"}, {"c3t" .. hex(0x48008000) .. "l0", "xelo_unknown"},
  {"c3t" .. hex(0x48040066), "tamblor"}, {"c22t2213", "zdru"},
  {"c3t5", nil}, {"c2t4l1", nil}, {"c22t2214", nil}, {"c3t" .. hex(0x48040067), nil},
}) do
  T.eq("friendly name of " .. c[1], update.tocomponent(c[1]).friendly, c[2])
end

-- The extract string goes back through the parser: four-digit minors come
-- back as they were, larger ones (only a relay can give them) change.
do
  relay.reset()
  relay.offer("", {klass = 5, type = 2, language = 1, major = 7, minor = 5, build = 3})
  relay.offer("", {klass = 5, type = 2, language = 2, major = 7, minor = 12345})
  relay.offer("", {klass = 5, type = 2, language = 3, major = 4294967301, minor = 9999, build = 2147483648})
  relay.offer("", {klass = 5, type = 2, language = 4, major = 7, minor = 123456})
  local info = assert(update.list(repo, "c5t2"))
  T.eq("extract strings", {info[2].extract, info[3].extract, info[4].extract, info[5].extract},
       {"c5t2v7.0005.3l1p-1r-1o-1", "c5t2v7.12345.0l2p-1r-1o-1", "c5t2v5.9999.-2147483648l3p-1r-1o-1",
        "c5t2v7.123456.0l4p-1r-1o-1"})
  T.eq("minor 5 parses back", parsed(info[2].extract).minor, 5)
  T.eq("minor 12345 comes back changed", parsed(info[3].extract).minor, 1234)
  T.eq("version display of a wide major", info[4].version, "5.9999.2147483648")
  T.raises("minor 123456 does not parse back", function() update.tocomponent(info[5].extract) end,
           "bad argument #1 to 'tocomponent' (minor version too large)")
  T.eq("extract of a listed table", parsed(info[2]).minor, 5)
end

T.finish()
