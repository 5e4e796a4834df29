-- Four items of three seconds each, queued at once: a drain far longer than
-- the stop timeout, but one that moves on.
local function append(name, line)
  local f = assert(io.open("/run/qm-test/" .. name, "a"))
  f:write(line, "\n")
  f:close()
end
function on_wake()
  if done then return end
  done = true
  for i = 1, 4 do add_work{n = i} end
end
function on_work(item)
  append("started", item.n)
  os.execute("sleep 3")
  append("handled", item.n)
end
