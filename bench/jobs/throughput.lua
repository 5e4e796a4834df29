-- First on_wake queues QM_BENCH_N items of three string fields; on_work
-- touches every field, then runs QM_BENCH_WORK rounds of a Lua loop (0 for
-- small items; the heavy job gives each item tens of microseconds). Each state reports how many items it handled when it
-- is closed, so the harness can check that the drain at stop handled them all.
local n = tonumber(os.getenv("QM_BENCH_N")) or 200000
local work = tonumber(os.getenv("QM_BENCH_WORK")) or 0
local queued = false
local handled = 0

function on_wake()
  if queued then return end
  queued = true
  for i = 1, n do
    add_work({id = tostring(i), kind = "job", path = "/tmp/x"})
  end
  ndebug("queued " .. n)
end

local sink = 0
function on_work(item, thread_id)
  sink = sink + #item.id + #item.kind + #item.path
  for i = 1, work do sink = sink + i end
  handled = handled + 1
end

-- Finalised by lua_close when the engine stops.
closing_report = newproxy(true)
getmetatable(closing_report).__gc = function()
  ndebug("handled " .. handled)
end
