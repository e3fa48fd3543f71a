-- Repository clean-up, the options table and the relay's download events.
local T = require "testlib"
local update = require "update"
local relay = require "fakerelay"

local EMPTY_INDEX = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n"

-- A repository: an index and a packages directory of the given names.
local function repository(names)
  local dir = T.tmpdir()
  T.write(dir .. "/server.ini", "[PATTERN]\nc3t4=1\n")
  T.mkdir(dir .. "/packages")
  for _, n in ipairs(names or {}) do T.write(dir .. "/packages/" .. n, "zip") end
  return dir
end

local PACKAGES = {"a.zip", "abcdef.zip", "abcdefg.zip", "component_merged.zip", "component_full.zip",
                  "component_full.txt", "component.zip.bak"}
local KEPT = {"a.zip", "abcdef.zip", "component.zip.bak", "component_full.txt", "component_merged.zip"}

-- removexu on its own.
do
  for _, slash in ipairs({"", "/", "//"}) do
    local dir = repository(PACKAGES)
    T.eq("removexu" .. slash .. ": result", T.pack(update.removexu(dir .. slash)), T.pack(true))
    T.eq("removexu" .. slash .. ": index", T.read(dir .. "/server.ini"), EMPTY_INDEX)
    T.eq("removexu" .. slash .. ": packages", T.ls(dir .. "/packages"), KEPT)
  end

  local dir = repository(PACKAGES)
  local seen = {}
  T.eq("filter true: result", update.removexu(dir, function(p) seen[#seen + 1] = p return true end), true)
  T.eq("filter true: index still emptied", T.read(dir .. "/server.ini"), EMPTY_INDEX)
  table.sort(seen)
  T.eq("filter true: full paths of the candidates", seen,
       {dir .. "/packages/abcdefg.zip", dir .. "/packages/component_full.zip"})
  local all = {}
  for i, n in ipairs(PACKAGES) do all[i] = n end
  table.sort(all)
  T.eq("filter true: nothing deleted", T.ls(dir .. "/packages"), all)

  for _, c in ipairs({
    {"returns false", function() return false end, false},
    {"returns nothing", function() end, false},
    {"returns 0", function() return 0 end, true},
    {"raises a string", function() error("no") end, true},
    {"raises nil", function() error(nil) end, true},
    {"raises false", function() error(false) end, true},
    {"yields", function() coroutine.yield() end, true},
  }) do
    dir = repository({"component_full.zip"})
    T.eq("filter " .. c[1] .. ": result", update.removexu(dir, c[2]), true)
    T.eq("filter " .. c[1] .. ": kept", T.exists(dir .. "/packages/component_full.zip"), c[3])
  end

  -- Only files are deleted: a directory or a link named like a package stays.
  dir = repository({"component_full.zip"})
  T.mkdir(dir .. "/packages/abcdefgh_full.zip")
  assert(os.execute("ln -s component_full.zip '" .. dir .. "/packages/linked_full.zip'"))
  T.eq("directory: result", update.removexu(dir), true)
  T.eq("directory: kept", T.ls(dir .. "/packages"), {"abcdefgh_full.zip", "linked_full.zip"})

  local plain = T.tmpdir()
  T.eq("not a repository", T.pack(update.removexu(plain)), T.pack(nil, plain .. " is not a repository"))
  T.write(plain .. "/server.ini", "x")
  T.eq("no packages directory", T.pack(update.removexu(plain)), T.pack(true))
  T.eq("no packages directory: index emptied", T.read(plain .. "/server.ini"), EMPTY_INDEX)

  T.raises("removexu('')", function() update.removexu("") end,
           "bad argument #1 to 'removexu' (expected repository path)")
  T.raises("removexu()", function() update.removexu() end, "bad argument #1 to 'removexu' (expected repository path)")
  T.raises("removexu zero byte", function() update.removexu(dir .. "\0/x") end,
           "bad argument #1 to 'removexu' (expected repository path)")
  T.raises("removexu(r, 5)", function() update.removexu("r", 5) end, "bad argument #2 to 'removexu' (expected function)")
  T.eq("removexu(r, nil)", T.pack(update.removexu(repository({}), nil)), T.pack(true))

  -- The index is opened by the module, in the repository it walked to and
  -- without waiting on what stands there, never through the host's io
  -- library, which opens a name again and waits on a FIFO.
  local saved = io
  local opened = {}
  dir = repository({})
  io = {open = function(name, mode) opened[#opened + 1] = {name, mode} return saved.open(name, mode) end}
  local r = T.pack(pcall(update.removexu, dir .. "/"))
  io = nil
  local r2 = T.pack(pcall(update.removexu, dir))
  io = saved
  T.eq("not through io.open", {r, opened}, {T.pack(true, true), {}})
  T.eq("without io", r2, T.pack(true, true))
end

-- The new index replaces the old one's name, never what it links to: a
-- symbolic link or another kind of file in its place fails the call and is
-- left alone, with the packages; a hard link keeps the other file's bytes.
do
  local function sh(cmd) assert(os.execute(cmd), cmd) end
  for _, c in ipairs({
    {"symbolic link", "ln -s ../victim server.ini"},
    {"link to a directory", "mkdir ../victimdir && ln -s ../victimdir server.ini"},
    {"directory", "mkdir server.ini"},
    {"FIFO", "mkfifo server.ini"},
  }) do
    local top = T.tmpdir()
    local dir = top .. "/repo"
    T.mkdir(dir .. "/packages")
    T.write(dir .. "/packages/component_full.zip", "zip")
    T.write(top .. "/victim", "victim\n")
    sh("cd '" .. dir .. "' && " .. c[2])
    T.eq("index " .. c[1] .. ": fails", T.pack(update.removexu(dir)), T.pack(nil, dir .. " is not a repository"))
    T.eq("index " .. c[1] .. ": victim unchanged", T.read(top .. "/victim"), "victim\n")
    T.eq("index " .. c[1] .. ": left alone", T.ls(dir), {"packages", "server.ini"})
    T.check("index " .. c[1] .. ": packages kept", T.exists(dir .. "/packages/component_full.zip"))
  end

  local top = T.tmpdir()
  local dir = top .. "/repo"
  T.mkdir(dir)
  T.write(top .. "/victim", "victim\n")
  sh("ln '" .. top .. "/victim' '" .. dir .. "/server.ini' && chmod 0640 '" .. dir .. "/server.ini'")
  T.eq("hard link: result", update.removexu(dir), true)
  T.eq("hard link: index emptied", T.read(dir .. "/server.ini"), EMPTY_INDEX)
  T.eq("hard link: the other name keeps its bytes", T.read(top .. "/victim"), "victim\n")
  local p = io.popen("stat -c %a '" .. dir .. "/server.ini'")
  T.eq("hard link: the index keeps its mode", p:read("*l"), "640")
  p:close()
  T.eq("hard link: no temporary file left", T.ls(dir), {"server.ini"})
end

-- The clean-up after a repository operation, by the options.
do
  local function filter_keep(p) return true end
  local function filter_delete(p) return false end
  for _, c in ipairs({
    -- name, options, index emptied, full archive left
    {"no options", nil, true, false},
    {"empty options", {}, true, false},
    {"xu true", {xu = true}, false, true},
    {"xu false", {xu = false}, true, false},
    {"removexu alone", {removexu = filter_keep}, true, true},
    {"removexu deleting", {removexu = filter_delete}, true, false},
    {"xu false and removexu", {xu = false, removexu = filter_keep}, true, true},
    {"xu true and removexu", {xu = true, removexu = filter_keep}, false, true},
    {"removexu and xu true", {removexu = filter_keep, xu = true}, false, true},
  }) do
    for _, op in ipairs({"everything", "patterns", "patternsExceptNqapi"}) do
      local dir = repository({"component_full.zip"})
      relay.reset()
      local r = T.pack(update[op](dir, "c3t5", nil, c[2]))
      local name = op .. ", " .. c[1]
      T.eq(name .. ": status", {r[2], r[3]}, {1, "relay ready"})
      T.eq(name .. ": index", T.read(dir .. "/server.ini") == EMPTY_INDEX, c[3])
      T.eq(name .. ": full archive", T.exists(dir .. "/packages/component_full.zip"), c[4])
    end
    local dir = repository({"component_full.zip"})
    update.components(dir, "c3t5", nil, c[2], "c3t5")
    T.eq("components, " .. c[1] .. ": never cleaned", {T.read(dir .. "/server.ini"),
         T.exists(dir .. "/packages/component_full.zip")}, {"[PATTERN]\nc3t4=1\n", true})
  end

  -- The filter runs inside the operation's clean-up, and its error is dropped.
  local dir = repository({"component_full.zip"})
  local r = T.pack(update.everything(dir, "c3t5", nil, {removexu = function(p) error("filter failed") end}))
  T.eq("a raising filter does not fail the operation", {r[2], r[3], T.exists(dir .. "/packages/component_full.zip")},
       {1, "relay ready", true})
end

-- Options: settings reach the context, wrong values fail with their message.
do
  local repo = repository({})
  local function options(opts)
    relay.reset()
    local r = T.pack(pcall(update.list, repo, "c3t4", nil, opts))
    T.eq("options: balance", {relay.balance()}, {0, 0})
    local set = {}
    for _, c in ipairs(T.calls(relay, "SetOption")) do set[#set + 1] = {c.option, c.value} end
    table.sort(set, function(a, b) return a[1] < b[1] end)
    return r, set
  end

  for _, c in ipairs({
    {{maxmerge = "3"}, {{10, 3}}},
    {{maxbandwidth = 100, diffcount = -2, keepcount = 3, httpslevel = 1}, {{0, 100}, {11, -2}, {12, 3}, {15, 1}}},
    {{buildpatch = true, dupdigisign = false}, {{9, 1}, {19, 0}}},
    {{keepcount = 4294967296}, {{12, 4294967296}}},
    {{unknown = print}, {}},
  }) do
    local r, set = options(c[1])
    T.check("options " .. T.show(c[1]) .. ": accepted", r[1], tostring(r[2]))
    T.eq("options " .. T.show(c[1]) .. ": SetOption", set, c[2])
  end

  for _, c in ipairs({
    {{maxmerge = true}, "maxmerge must be a integer"},
    {{maxbandwidth = "fast"}, "maxbandwidth must be a integer"},
    {{buildpatch = 1}, "buildpatch must be a boolean"},
    {{dupdigisign = "true"}, "dupdigisign must be a boolean"},
    {{"array element"}, "1 is not a valid option"},
    {{[2.5] = true}, "2.5 is not a valid option"},
    {{bogus = 1}, "bogus is not a valid option"},
    {{Download = print}, "Download is not a valid option"},
    {{xu = 1}, "xu must be boolean"},
    {{removexu = true}, "removexu must be a function"},
    {{unknown = "x"}, "unknown must be a function"},
    {{download = 1}, "download must be a function"},
    {{removefailed = {}}, "removefailed must be a function"},
  }) do
    local r = options(c[1])
    T.eq("options " .. T.show(c[1]), {r[1], r[2]}, {false, c[2]})
    T.eq("options " .. T.show(c[1]) .. ": no listing", #T.calls(relay, "GetInformation"), 0)
  end

  -- Event subscriptions by name.
  local r = options({download = print, progress = print, removebegin = print, removefailed = print,
                     downloadbegin = print, downloadend = print})
  local subscribed = {}
  for _, c in ipairs(T.calls(relay, "SubscribeEvent")) do
    T.eq("subscription " .. c.event .. " has the callback and the state", {c.callback, c.user}, {1, 1})
    subscribed[#subscribed + 1] = c.event
  end
  table.sort(subscribed)
  T.eq("subscriptions", {r[1], subscribed}, {true, {0, 1, 2, 3, 4, 5}})
end

-- Download events during a duplication.
do
  local repo = repository({})
  local function offers()
    relay.offer("", {klass = 3, type = 5, language = 1})
    relay.offer("", {klass = 3, type = 5, language = 2})
  end

  -- The relay's own sequence: downloadbegin, progress, download per
  -- component, then downloadend.
  relay.reset()
  offers()
  local seen = {}
  local function record(e) seen[#seen + 1] = e return true end
  local r = T.pack(update.everything(repo, "c3t5", nil, {xu = true, download = record, progress = record,
                                                       downloadbegin = record, downloadend = record}))
  T.eq("events: status", {r[2], r[3]}, {1, "relay ready"})
  T.eq("events: the sequence", seen, {
    {type = "downloadbegin", total = 2, finished = 0, information = "c3t5l1p-1r-1o-1"},
    {type = "progress", total = 100, finished = 100, information = "c3t5l1p-1r-1o-1"},
    {type = "download", total = 2, finished = 1, information = "packages/c3t5l1p-1r-1o-1_full.zip"},
    {type = "downloadbegin", total = 2, finished = 1, information = "c3t5l2p-1r-1o-1"},
    {type = "progress", total = 100, finished = 100, information = "c3t5l2p-1r-1o-1"},
    {type = "download", total = 2, finished = 2, information = "packages/c3t5l2p-1r-1o-1_full.zip"},
    {type = "downloadend", total = 2, finished = 2, information = "duplication done"},
  })
  local answers = {}
  for _, c in ipairs(T.calls(relay, "event")) do answers[#answers + 1] = c.answer end
  T.eq("events: true answers 0", answers, {0, 0, 0, 0, 0, 0, 0})

  -- Answers: the truth of the result, or of the error value.
  for _, c in ipairs({
    {"true", function() return true end, 0},
    {"a table", function() return {} end, 0},
    {"false", function() return false end, 1},
    {"nothing", function() end, 1},
    {"nil", function() return nil end, 1},
    {"raises a string", function() error("boom") end, 0},
    {"raises nil", function() error(nil) end, 1},
    {"raises false", function() error(false) end, 1},
    {"yields", function() coroutine.yield(1) end, 0},
  }) do
    relay.reset()
    relay.event(0, {total = 1, finished = 1})
    local res = T.pack(update.everything(repo, "c3t5", nil, {xu = true, download = c[2]}))
    local ev = T.calls(relay, "event")
    T.eq("answer for " .. c[1], {#ev, ev[1] and ev[1].answer, res[2], res.n}, {1, c[3], 1, 3})
  end

  -- Events the relay sends with a number without a name, without data or
  -- without text; text characters as bytes; 64-bit totals as numbers.
  relay.reset()
  seen = {}
  relay.event(9, {text = "n"})
  relay.event(0)
  relay.event(0, {total = 5, finished = 2})
  relay.event(1, {text = {-23, 65, 300}, total = 2 ^ 53, finished = 0})
  relay.event(7, {text = "m"})
  update.everything(repo, "c3t5", nil, {xu = true, unknown = record, download = record, progress = record})
  T.eq("events: unnamed, no data, no text, bytes", seen, {
    {type = "unknown", total = 0, finished = 0, information = "n"},
    {type = "download"},
    {type = "download", total = 5, finished = 2},
    {type = "progress", total = 2 ^ 53, finished = 0, information = "\233A?"},
    {type = "unknown", total = 0, finished = 0, information = "m"},
  })
  relay.reset()
  relay.event(9, {text = "n"})
  update.everything(repo, "c3t5", nil, {xu = true, download = record})
  T.eq("events: unnamed without an unknown handler answers 1", T.calls(relay, "event")[1].answer, 1)

  -- Many events leave the stack as it was: the results stay in place.
  relay.reset()
  for i = 1, 5000 do relay.event(i % 2, {total = i, finished = i}) end
  local count = 0
  r = T.pack(update.everything(repo, "c3t5", nil, {xu = true,
    download = function(e) count = count + 1 return e.total end,
    progress = function() count = count + 1 error("x") end}))
  T.eq("many events: all delivered", count, 5000)
  T.eq("many events: results intact", {type(r[1]), r[2], r[3], r.n}, {"table", 1, "relay ready", 3})
  local zeros = 0
  for _, c in ipairs(T.calls(relay, "event")) do zeros = zeros + (c.answer == 0 and 1 or 0) end
  T.eq("many events: answers", zeros, 5000)

  -- Inside a coroutine the operation works; the event function cannot yield.
  relay.reset()
  relay.event(0, {})
  local co = coroutine.wrap(function()
    local res = T.pack(update.everything(repo, "c3t5", nil, {xu = true, download = function() coroutine.yield("out") end}))
    return "done", res[2]
  end)
  T.eq("events in a coroutine", {co()}, {"done", 1})
end

T.finish()
