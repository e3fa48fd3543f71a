-- The clean-up among other users: root cleaning a repository that a user
-- can change (a link planted in place of the packages, also while root
-- runs), and a user cleaning a repository it cannot write in. Needs root
-- and a user made for the run; skipped otherwise.
local T = require "testlib"
local update = require "update"
local relay = require "fakerelay"

local EMPTY_INDEX = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n"
local INDEX = "[PATTERN]\nc3t4=1\n"
local VICTIMS = {"alpha_component_full.zip", "bravo_component_full.zip", "charlie_component_full.zip"}
local UNTRUSTED = "a link on the way could have been put there by someone who owns neither it nor what it leads to"

-- The system's tools run without the sanitizer runtime that a sanitizer
-- build preloads into this interpreter: their own leaks would fail them.
local preload = os.getenv("LD_PRELOAD")
local function plain(cmd) return "unset LD_PRELOAD; " .. cmd end

local function capture(cmd)
  local p = assert(io.popen(plain(cmd)))
  local out = p:read("*a")
  p:close()
  return out
end
local function sh(cmd) assert(os.execute(plain(cmd)), cmd) end
local function q(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

local tools = "{ command -v useradd && command -v userdel && command -v setpriv; } >/dev/null && " ..
              "test -x /usr/bin/python3"
if capture("id -u") ~= "0\n" or not os.execute(plain(tools)) then
  print("skipped: needs root, useradd, userdel, setpriv and /usr/bin/python3")
  T.finish()
  return
end

local user = "zdux" .. capture("echo $PPID"):gsub("%s+$", "")
sh("useradd -M -N -s /bin/false " .. user .. " >/dev/null")
local gid = capture("id -g " .. user):gsub("%s+$", "")

-- A command run as the user, without root's groups.
local function as_user(cmd)
  return "setpriv --reuid=" .. user .. " --regid=" .. gid .. " --clear-groups " .. cmd
end

-- Root's directory of archives, which only root may enter.
local function victim(top)
  local dir = top .. "/victim"
  T.mkdir(dir)
  sh("chmod 0700 " .. q(dir))
  for _, n in ipairs(VICTIMS) do T.write(dir .. "/" .. n, "root's archive") end
  return dir
end

-- A directory under which the user can reach its own repository.
local function top()
  local dir = T.tmpdir()
  sh("chmod 0755 " .. q(dir))
  return dir
end

-- The user's repository: its index, and what the user then does in it.
local function user_repository(dir, planting)
  T.mkdir(dir)
  T.write(dir .. "/server.ini", INDEX)
  sh("chown -R " .. user .. " " .. q(dir))
  if planting then sh(as_user("sh -c " .. q("cd " .. q(dir) .. " && " .. planting))) end
  return dir
end

local function body()
  -- Anything but a directory as packages: nothing deleted, nothing changed,
  -- the call fails; the operations' own clean-up takes the same road.
  for _, c in ipairs({
    {"a link to root's directory", "ln -s ../victim packages", UNTRUSTED},
    {"a FIFO", "mkfifo packages", "a name on the way is no directory"},
    {"a file", "echo x >packages", "a name on the way is no directory"},
  }) do
    local t = top()
    local v = victim(t)
    local repo = user_repository(t .. "/repo", c[2])
    T.eq("packages " .. c[1] .. ": fails", T.pack(update.removexu(repo)),
         T.pack(nil, repo .. " is not a repository: " .. c[3]))
    T.eq("packages " .. c[1] .. ": root's archives kept", T.ls(v), VICTIMS)
    T.eq("packages " .. c[1] .. ": index kept", T.read(repo .. "/server.ini"), INDEX)
    for _, op in ipairs({"everything", "patterns", "patternsExceptNqapi"}) do
      relay.reset()
      local r = T.pack(update[op](repo, "c3t5", nil))
      T.eq(op .. ", packages " .. c[1] .. ": the operation's result", {r[2], r[3]}, {1, "relay ready"})
      T.eq(op .. ", packages " .. c[1] .. ": root's archives kept", T.ls(v), VICTIMS)
    end
  end

  -- The user exchanges its packages directory with a link to root's while
  -- root cleans again and again. The user's directory holds archives of
  -- the same names, renewed through a descriptor of its own.
  do
    local t = top()
    local v = victim(t)
    local repo = user_repository(t .. "/repo", "mkdir packages && ln -s ../victim link")
    local stop = t .. "/stop"
    local racer = t .. "/racer.py"
    T.write(racer, [[
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
repo, stop, names = sys.argv[1], sys.argv[2], sys.argv[3:]
parent = os.getppid()
os.chdir(repo)
real = os.open("packages", os.O_RDONLY | os.O_DIRECTORY)
def renew():
    for n in names:
        os.close(os.open(n, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=real))
swaps = 0
def exchange():
    global swaps
    for _ in range(50):
        swaps += libc.renameat2(-100, b"packages", -100, b"link", 2) == 0
    renew()
renew()
exchange()
print("ready", flush=True)
while not os.path.exists(stop) and os.getppid() == parent:
    exchange()
print(swaps > 0 and "exchanged" or "no exchange", flush=True)
]])
    sh("chmod 0644 " .. q(racer))
    local names = {}
    for i, n in ipairs(VICTIMS) do names[i] = q(n) end
    local racing = as_user("/usr/bin/python3 " .. q(racer) .. " " .. q(repo) .. " " .. q(stop) .. " " ..
                           table.concat(names, " "))
    local p = assert(io.popen(plain("exec " .. racing)))
    T.eq("race: the user's loop started", p:read("*l"), "ready")
    local refused, done = 0, 0
    for _ = 1, 300 do
      if update.removexu(repo) then done = done + 1 else refused = refused + 1 end
    end
    T.write(stop, "")
    T.eq("race: the user's loop exchanged", p:read("*l"), "exchanged")
    p:close()
    print(string.format("race: %d clean-ups done, %d refused a link", done, refused))
    T.eq("race: root's archives kept", T.ls(v), VICTIMS)
  end

  -- Root cleans through another user's link to root's own 0700 repository:
  -- in a sticky directory (as /tmp) or in the user's own. Nothing of root's
  -- is deleted or rewritten (every file keeps its inode, owner and bytes),
  -- and the call says why; the operations' own clean-up takes the same road.
  -- Root's own link in the sticky directory is followed.
  local function state(path)
    if not T.exists(path) then return "missing" end
    return capture("stat -c '%i %u' " .. q(path)) .. T.read(path)
  end
  local function root_repository(t)
    local repo = t .. "/root"
    T.mkdir(repo .. "/packages")
    sh("chmod 0700 " .. q(repo))
    T.write(repo .. "/server.ini", INDEX)
    for _, n in ipairs(VICTIMS) do T.write(repo .. "/packages/" .. n, "root's archive") end
    return repo
  end
  for _, c in ipairs({
    -- {what, mode, made by the user, refused}
    {"another user's link in a sticky directory", "1777", true, true},
    {"another user's link in its own directory", "0755", true, true},
    -- Anyone may have put a link of root's there under the name: a second
    -- name of it, or one moved there from a directory of their own.
    {"root's link in a sticky directory", "1777", false, true},
    {"root's link in root's directory", "0755", false, false},
  }) do
    local t = top()
    local root = root_repository(t)
    local dir = t .. "/links"
    T.mkdir(dir)
    sh("chmod " .. c[2] .. " " .. q(dir))
    if c[2] == "0755" and c[3] then sh("chown " .. user .. " " .. q(dir)) end
    local link = "ln -s ../root repo"
    if c[3] then sh(as_user("sh -c " .. q("cd " .. q(dir) .. " && " .. link))) else sh("cd " .. q(dir) .. " && " .. link) end
    local repo = dir .. "/repo"
    local index, archives = state(root .. "/server.ini"), {}
    for _, n in ipairs(VICTIMS) do archives[n] = state(root .. "/packages/" .. n) end
    local r = T.pack(update.removexu(repo))
    if not c[4] then
      T.eq(c[1] .. ": cleaned", {r, T.read(root .. "/server.ini"), T.ls(root .. "/packages")}, {T.pack(true), EMPTY_INDEX, {}})
    else
      T.eq(c[1] .. ": fails", r, T.pack(nil, repo .. " is not a repository: " .. UNTRUSTED))
      for _, op in ipairs({"everything", "patterns"}) do
        relay.reset()
        local o = T.pack(update[op](repo, "c3t5", nil))
        -- The relay stand-in reaches the repository by the same walk: it
        -- writes nothing there either, and the operation says so.
        T.eq(c[1] .. ", " .. op .. ": the operation's result", {o[2], o[3]}, {-3, "relay error -3"})
      end
      T.eq(c[1] .. ": root's index", state(root .. "/server.ini"), index)
      for _, n in ipairs(VICTIMS) do T.eq(c[1] .. ": root's " .. n, state(root .. "/packages/" .. n), archives[n]) end
      T.eq(c[1] .. ": nothing else in root's repository", {T.ls(root), T.ls(root .. "/packages")},
           {{"packages", "server.ini"}, VICTIMS})
    end
  end

  -- The user exchanges its index with a FIFO while root cleans its
  -- repository 200 times, in an interpreter of its own that the harness
  -- ends after a minute: no call may wait on the FIFO.
  do
    local t = top()
    local repo = user_repository(t .. "/repo", "mkfifo fifo")
    local stop = t .. "/stop"
    local racer = t .. "/exchange.py"
    T.write(racer, [[
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
d, a, b, stop = sys.argv[1:5]
parent = os.getppid()
fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
swaps = 0
def exchange():
    global swaps
    for _ in range(50):
        swaps += libc.renameat2(fd, a.encode(), fd, b.encode(), 2) == 0
exchange()
print("ready", flush=True)
while not os.path.exists(stop) and os.getppid() == parent:
    exchange()
print(swaps > 0 and "exchanged" or "no exchange", flush=True)
]])
    sh("chmod 0644 " .. q(racer))
    local p = assert(io.popen(plain("exec " .. as_user("/usr/bin/python3 " .. q(racer) .. " " .. q(repo) ..
                                                        " server.ini fifo " .. q(stop)))))
    T.eq("index and FIFO: the user's loop started", p:read("*l"), "ready")
    local chunk = "local u = require('update') local done, refused = 0, 0 " ..
                  "for _ = 1, 200 do if u.removexu(" .. string.format("%q", repo) .. ") then done = done + 1 " ..
                  "else refused = refused + 1 end end print(done + refused)"
    local runtime = preload and ("env LD_PRELOAD=" .. q(preload) .. " ") or ""
    local out = capture("timeout 60 " .. runtime .. "lua5.2 -e " .. q(chunk) .. " 2>&1; echo status $?")
    T.write(stop, "")
    T.eq("index and FIFO: the user's loop exchanged", p:read("*l"), "exchanged")
    p:close()
    T.eq("index and FIFO: every call returned", out, "200\nstatus 0\n")
  end

  -- The user cleans a repository of root's, where it can make no file:
  -- the index is emptied where it stands, or the call fails; never true
  -- with the index as it was.
  local function user_removexu(repo)
    local chunk = "print(require('update').removexu(" .. string.format("%q", repo) .. "))"
    local runtime = preload and ("env LD_PRELOAD=" .. q(preload) .. " ") or ""
    return capture(as_user(runtime .. "lua5.2 -e " .. q(chunk) .. " 2>&1"))
  end
  for _, c in ipairs({
    -- name, set-up in the repository (run by root), result, index emptied
    {"the user's own index", "chown " .. user .. " server.ini", "true\n", true},
    {"root's index that anyone may write", "chmod 0666 server.ini", "true\n", true},
    {"the user's index with another name", "chown " .. user .. " server.ini && ln server.ini ../users/other.ini",
     "nil\tREPO/server.ini\n", false},
    {"root's index", "chmod 0644 server.ini", "nil\tREPO/server.ini\n", false},
  }) do
    local t = top()
    local repo = t .. "/repo"
    T.mkdir(repo)
    T.mkdir(t .. "/users")
    sh("chown " .. user .. " " .. q(t .. "/users"))
    T.write(repo .. "/server.ini", INDEX)
    sh("cd " .. q(repo) .. " && " .. c[2])
    local want = c[3]:gsub("REPO/server.ini", "can't empty " .. repo .. "/server.ini")
    T.eq("user, " .. c[1] .. ": result", user_removexu(repo), want)
    T.eq("user, " .. c[1] .. ": index", T.read(repo .. "/server.ini"), c[4] and EMPTY_INDEX or INDEX)
    T.eq("user, " .. c[1] .. ": no temporary file", T.ls(repo), {"server.ini"})
    if T.exists(t .. "/users/other.ini") then
      T.eq("user, " .. c[1] .. ": the other name", T.read(t .. "/users/other.ini"), INDEX)
    end
  end
end

local ok, err = pcall(body)
T.check("ran through", ok, tostring(err))
if not os.execute(plain("userdel " .. user)) then T.check("userdel " .. user, false) end
T.finish()
