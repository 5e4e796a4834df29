-- Queues one item that holds the single worker back, then QM_BENCH_N
-- three-field items. The held worker blocks opening the FIFO at
-- QM_BENCH_RELEASE, which the harness opens for writing only after it has
-- read the resident memory with the queue full.
local n = tonumber(os.getenv("QM_BENCH_N")) or 200000
local release = os.getenv("QM_BENCH_RELEASE")
local queued = false

function on_wake()
  if queued then return end
  queued = true
  add_work({hold = "1"})
  local item = {kind = "job", path = "/tmp/x"}
  for i = 1, n do
    item.id = tostring(i)
    add_work(item)
  end
  -- Leave no script garbage behind: the figure is the queue's, not the wake state's.
  collectgarbage("collect")
  ndebug("queued " .. n)
end

function on_work(item, thread_id)
  if item.hold then
    local f = assert(io.open(release, "r"))
    f:close()
  end
end
