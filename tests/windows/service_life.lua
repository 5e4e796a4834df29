-- Script for the service-life test: leaves evidence of every call in files
-- under C:\quillmoor\out and through ndebug.
local out = [[C:\quillmoor\out\]]
local items = 12

local function append(name, text)
  local f = assert(io.open(out .. name, "ab"))
  f:write(text)
  f:close()
end

ndebug("loaded")

local wakes = 0
function on_wake()
  wakes = wakes + 1
  append("wake.txt", "wake " .. wakes .. "\n")
  ndebug("on_wake " .. wakes)
  if wakes == 1 then
    for i = 1, items do
      add_work({id = i, kind = "test"})
    end
  end
end

function on_work(item, tid)
  -- Slow enough that items are still queued when the test asks for the stop.
  local t = os.clock()
  while os.clock() - t < 0.4 do end
  local late = lfs.attributes(out .. "stop-requested") and "late" or "early"
  local f = assert(io.open(out .. "work_" .. item.id .. ".txt", "wb"))
  f:write(item.id, " ", item.kind, " ", tid, " ", late, "\n")
  f:close()
  ndebug("on_work " .. item.id)
end
