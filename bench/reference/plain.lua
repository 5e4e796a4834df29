-- The plain-Lua limit of the throughput job: one process builds each item,
-- copies it into a fresh table of strings and calls the same trivial work.
--   QM_BENCH_WORK=rounds lua5.1 plain.lua N
local n = tonumber(arg[1]) or 200000
local work = tonumber(os.getenv("QM_BENCH_WORK")) or 0
local sink = 0
local handled = 0

local function on_work(item)
  sink = sink + #item.id + #item.kind + #item.path
  for i = 1, work do sink = sink + i end
  handled = handled + 1
end

for i = 1, n do
  local item = {id = tostring(i), kind = "job", path = "/tmp/x"}
  local copy = {}
  for k, v in pairs(item) do copy[tostring(k)] = tostring(v) end
  on_work(copy)
end
io.stderr:write("handled " .. handled .. "\n")
