-- quillmoor example: an inbox processor.
--
-- Every wake, on_wake claims each new file in spool/inbox by moving it to
-- spool/work and queues one work item for it. A worker's on_work counts the
-- file's lines, words and bytes, writes a report next to it in spool/done and
-- moves the file there. Drop files into spool/inbox while the service runs.
--
-- A file is taken as soon as a wake sees it, so put it into inbox/ whole:
-- write it elsewhere on the same file system, or in inbox/ under a name that
-- starts with a dot (ignored here), then rename it to its final name.
--
-- The spool folder is QUILLMOOR_SPOOL, or "spool" in the current directory
-- (under systemd the unit's state directory, /var/lib/quillmoor).

local spool = os.getenv("QUILLMOOR_SPOOL") or "spool"
local inbox, work, done = spool .. "/inbox", spool .. "/work", spool .. "/done"

-- Top-level code runs once in every state (the main state and each worker's),
-- so everything here must be safe to repeat.
for _, dir in ipairs({ spool, inbox, work, done }) do
  if not lfs.attributes(dir, "mode") then
    local ok, err = lfs.mkdir(dir)
    if not ok then
      -- A script that does not load stops the start without a word of the
      -- service's own: say here what went wrong.
      ndebug("cannot create " .. dir .. " in " .. tostring(lfs.currentdir()) .. ": " .. tostring(err))
      error(err)
    end
  end
end

local function each_file(dir)
  local names = {}
  for name in lfs.dir(dir) do
    -- Dot-names are files still being written.
    if name:sub(1, 1) ~= "." and lfs.attributes(dir .. "/" .. name, "mode") == "file" then
      names[#names + 1] = name
    end
  end
  table.sort(names)
  return ipairs(names)
end

local first_wake = true

function on_wake()
  -- Files left in work/ by an earlier run that did not stop cleanly are queued again.
  if first_wake then
    first_wake = false
    for _, name in each_file(work) do
      ndebug("requeued " .. name)
      add_work({ name = name, path = work .. "/" .. name })
    end
  end
  for _, name in each_file(inbox) do
    local claimed = work .. "/" .. name
    -- Moving the file claims it: the next wake will not see it again.
    local ok, err = os.rename(inbox .. "/" .. name, claimed)
    if ok then
      ndebug("queued " .. name)
      add_work({ name = name, path = claimed })
    else
      ndebug("cannot claim " .. name .. ": " .. tostring(err))
    end
  end
end

function on_work(item, thread_id)
  local f = assert(io.open(item.path, "rb"))
  local text = f:read("*a")
  f:close()
  local lines, words = 0, 0
  for _ in text:gmatch("\n") do lines = lines + 1 end
  for _ in text:gmatch("%S+") do words = words + 1 end

  local report = assert(io.open(done .. "/" .. item.name .. ".report", "w"))
  report:write(string.format("file: %s\nlines: %d\nwords: %d\nbytes: %d\nworker thread: %d\n",
    item.name, lines, words, #text, thread_id))
  report:close()
  assert(os.rename(item.path, done .. "/" .. item.name))
  ndebug(string.format("done %s: %d lines, %d words, %d bytes", item.name, lines, words, #text))
end
