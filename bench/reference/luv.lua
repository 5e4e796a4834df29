-- The luv peer of the throughput job: the main state hands each item's fields
-- to the libuv thread pool (size from UV_THREADPOOL_SIZE) with at most 256
-- items in flight; each pool thread rebuilds the item as a table and does the
-- same trivial work.
--   UV_THREADPOOL_SIZE=2 lua5.1 luv.lua N
local uv = require("luv")
local n = tonumber(arg[1]) or 200000
local max_in_flight = 256
local next_id, in_flight, handled = 1, 0, 0

local work
local function fill()
  while in_flight < max_in_flight and next_id <= n do
    local item = {id = tostring(next_id), kind = "job", path = "/tmp/x"}
    next_id = next_id + 1
    in_flight = in_flight + 1
    work:queue(item.id, item.kind, item.path)
  end
end

work = uv.new_work(
  function(id, kind, path)
    local item = {id = id, kind = kind, path = path}
    return #item.id + #item.kind + #item.path
  end,
  function(sum)
    in_flight = in_flight - 1
    handled = handled + 1
    fill()
  end)

fill()
uv.run()
io.stderr:write("handled " .. handled .. "\n")
