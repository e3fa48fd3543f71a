-- Asserts shared by the update module's test scripts. Each script ends with
-- T.finish(), which prints "N passed, N failed" and exits 1 on a failure.
--
-- Call module functions inside a closure as a statement, never as
-- "return update.f()": a tail call loses the name the argument errors use.
local T = {passed = 0, failed = 0}

local function show(v, depth)
  depth = depth or 0
  if type(v) == "string" then return string.format("%q", v) end
  if type(v) ~= "table" or depth > 3 then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. show(v[k], depth + 1) end
  return "{" .. table.concat(parts, ", ") .. "}"
end
T.show = show

local function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) ~= "table" then return a == b end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
T.same = same

function T.check(name, ok, detail)
  if ok then
    T.passed = T.passed + 1
  else
    T.failed = T.failed + 1
    print("FAIL " .. name .. (detail and (": " .. detail) or ""))
  end
  return ok
end

function T.eq(name, got, want)
  return T.check(name, same(got, want), "got " .. show(got) .. ", want " .. show(want))
end

-- Every result of a call, with its count.
function T.pack(...) return {n = select("#", ...), ...} end

-- fn must raise exactly the message want (a string, or a value for error
-- values that are not strings). The host's argument errors carry the
-- caller's position ("file:line: "), which is not compared.
function T.raises(name, fn, want)
  local ok, err = pcall(fn)
  if ok then return T.check(name, false, "no error raised") end
  local text = type(err) == "string" and err:match("^[^\n]-:%d+: (.*)$") or err
  return T.check(name, err == want or text == want, "raised " .. show(err) .. ", want " .. show(want))
end

-- The character values the relay sees for a byte string: each byte as a
-- signed char.
function T.chars(s)
  local out = {}
  for i = 1, #s do
    local b = s:byte(i)
    out[i] = b >= 128 and b - 256 or b
  end
  return out
end

function T.exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

function T.read(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end

function T.write(path, bytes)
  local f = assert(io.open(path, "wb"))
  f:write(bytes)
  f:close()
end

local function shell(cmd)
  local p = assert(io.popen(cmd))
  local out = p:read("*a")
  p:close()
  return out
end

local temporaries = {}
function T.tmpdir()
  local dir = shell("mktemp -d /tmp/zd_update.XXXXXX"):gsub("%s+$", "")
  assert(dir ~= "", "mktemp failed")
  temporaries[#temporaries + 1] = dir
  return dir
end

function T.mkdir(path) assert(os.execute("mkdir -p '" .. path .. "'")) end

-- Names in a directory, sorted.
function T.ls(dir)
  local names = {}
  for name in shell("ls -A '" .. dir .. "' 2>/dev/null"):gmatch("[^\n]+") do names[#names + 1] = name end
  table.sort(names)
  return names
end

T.SEMAPHORE = "/dev/shm/sem.morvarelay"

-- The stand-in's record, optionally only the calls of one name.
function T.calls(relay, name)
  local out = {}
  for _, c in ipairs(relay.calls()) do
    if not name or c.name == name then out[#out + 1] = c end
  end
  return out
end

function T.finish()
  for _, dir in ipairs(temporaries) do os.execute("rm -rf '" .. dir .. "'") end
  print(string.format("%d passed, %d failed", T.passed, T.failed))
  if T.failed > 0 then os.exit(1, true) end
end

return T
