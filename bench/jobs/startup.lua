-- A script of realistic size for the start-up measurement: an inbox sorter
-- with its rule tables, helpers and callbacks, built at top level in every
-- state as a real script would be.
local inbox = os.getenv("QM_BENCH_INBOX") or "/nonexistent/inbox"
local outbox = "/nonexistent/outbox"

local config = {
  batch = 64,
  retries = 3,
  archive_after_days = 30,
  extensions = {".txt", ".csv", ".json", ".xml", ".log", ".eml", ".pdf", ".png", ".jpg", ".zip"},
  ignore = {"^%.", "~$", "%.tmp$", "%.part$", "%.swp$"},
}

local kinds = {}
for i, ext in ipairs(config.extensions) do
  kinds[ext] = {name = ext:sub(2), order = i, handler = "handle_" .. ext:sub(2)}
end

-- Routing rules: pattern on the file name -> destination and priority.
local rules = {}
local function rule(pattern, destination, priority)
  rules[#rules + 1] = {pattern = pattern, destination = destination, priority = priority or 5}
end
rule("^invoice[-_]%d+", "accounts/invoices", 1)
rule("^receipt[-_]%d+", "accounts/receipts", 2)
rule("^order[-_]%d+", "sales/orders", 2)
rule("^quote[-_]%d+", "sales/quotes", 3)
rule("^report[-_]%d%d%d%d[-_]%d%d", "reports/monthly", 4)
rule("^backup[-_]", "archive/backups", 9)
rule("^scan[-_]%d+", "documents/scans", 6)
rule("^photo[-_]", "media/photos", 7)
rule("^log[-_]", "ops/logs", 8)
rule("^mail[-_]", "inbox/mail", 5)
for year = 2000, 2040 do
  rule("^statement[-_]" .. year, "accounts/statements/" .. year, 3)
end
table.sort(rules, function(a, b) return a.priority < b.priority end)

local month_names = {
  "january", "february", "march", "april", "may", "june",
  "july", "august", "september", "october", "november", "december",
}
local month_number = {}
for i, name in ipairs(month_names) do
  month_number[name] = i
  month_number[name:sub(1, 3)] = i
end

local function trim(s)
  return (s:gsub("^%s+", ""):gsub("%s+$", ""))
end

local function split(s, sep)
  local out = {}
  for piece in (s .. sep):gmatch("(.-)" .. sep:gsub("%p", "%%%0")) do
    out[#out + 1] = piece
  end
  return out
end

local function extension(name)
  return name:match("(%.[^.]+)$") or ""
end

local function ignored(name)
  for _, pattern in ipairs(config.ignore) do
    if name:find(pattern) then return true end
  end
  return false
end

local function route(name)
  local lower = name:lower()
  for _, r in ipairs(rules) do
    if lower:find(r.pattern) then return r.destination, r.priority end
  end
  return "unsorted", 10
end

local function parse_date(text)
  local y, m, d = text:match("(%d%d%d%d)[-_](%d%d)[-_](%d%d)")
  if y then return tonumber(y), tonumber(m), tonumber(d) end
  local day, month, year = text:match("(%d+)%s+(%a+)%s+(%d%d%d%d)")
  if day and month_number[month:lower()] then
    return tonumber(year), month_number[month:lower()], tonumber(day)
  end
  return nil
end

local function age_in_days(attributes, now)
  if not attributes or not attributes.modification then return 0 end
  return math.floor((now - attributes.modification) / 86400)
end

local function csv_fields(line)
  local fields, pos = {}, 1
  while pos <= #line + 1 do
    local c = line:sub(pos, pos)
    if c == '"' then
      local value, i = "", pos + 1
      while true do
        local a, b = line:find('"', i, true)
        if not a then value = value .. line:sub(i); pos = #line + 2; break end
        value = value .. line:sub(i, a - 1)
        if line:sub(b + 1, b + 1) == '"' then
          value = value .. '"'; i = b + 2
        else
          pos = b + 2; break
        end
      end
      fields[#fields + 1] = value
    else
      local a = line:find(",", pos, true) or #line + 1
      fields[#fields + 1] = line:sub(pos, a - 1)
      pos = a + 1
    end
  end
  return fields
end

local function json_escape(s)
  return (s:gsub('[%c"\\]', function(c)
    if c == '"' then return '\\"' end
    if c == "\\" then return "\\\\" end
    return string.format("\\u%04x", c:byte())
  end))
end

local function to_json(value, indent)
  indent = indent or ""
  local t = type(value)
  if t == "string" then return '"' .. json_escape(value) .. '"' end
  if t == "number" or t == "boolean" then return tostring(value) end
  if t ~= "table" then return "null" end
  local keys = {}
  for k in pairs(value) do keys[#keys + 1] = tostring(k) end
  table.sort(keys)
  local parts = {}
  for _, k in ipairs(keys) do
    parts[#parts + 1] = indent .. "  " .. to_json(k) .. ": " .. to_json(value[k], indent .. "  ")
  end
  return "{\n" .. table.concat(parts, ",\n") .. "\n" .. indent .. "}"
end

local stats = {seen = 0, queued = 0, ignored = 0, failed = 0, by_destination = {}}

local function count(destination)
  stats.by_destination[destination] = (stats.by_destination[destination] or 0) + 1
end

local function scan(folder, now)
  local found = {}
  local ok, iter, dir = pcall(lfs.dir, folder)
  if not ok then return found end
  for name in iter, dir do
    if name ~= "." and name ~= ".." then
      stats.seen = stats.seen + 1
      if ignored(name) or not kinds[extension(name):lower()] then
        stats.ignored = stats.ignored + 1
      else
        local path = folder .. "/" .. name
        local attributes = lfs.attributes(path)
        if attributes and attributes.mode == "file" then
          local destination, priority = route(name)
          found[#found + 1] = {
            name = name, path = path, destination = destination,
            priority = priority, age = age_in_days(attributes, now),
          }
        end
      end
    end
  end
  table.sort(found, function(a, b)
    if a.priority ~= b.priority then return a.priority < b.priority end
    return a.name < b.name
  end)
  return found
end

local function ensure_folder(path)
  local so_far = ""
  for _, piece in ipairs(split(path, "/")) do
    if piece ~= "" then
      so_far = so_far .. "/" .. piece
      if not lfs.attributes(so_far) then lfs.mkdir(so_far) end
    end
  end
end

local function move(from, folder, name)
  ensure_folder(folder)
  local ok, err = os.rename(from, folder .. "/" .. name)
  if not ok then error("cannot move " .. from .. ": " .. tostring(err)) end
end

-- Precomputed lookup tables, as scripts often build at load.
local hex = {}
for i = 0, 255 do hex[i] = string.format("%02x", i) end
local safe = {}
for i = 0, 255 do
  local c = string.char(i)
  safe[c] = c:match("[%w%-%._]") and c or "%" .. hex[i]
end
local function url_encode(s) return (s:gsub(".", safe)) end

local weekday_names = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"}
local weekday_index = {}
for i, name in ipairs(weekday_names) do weekday_index[name] = i end

function on_wake()
  local now = os.time()
  local found = scan(inbox, now)
  local n = 0
  for _, f in ipairs(found) do
    if n >= config.batch then break end
    add_work({path = f.path, name = f.name, destination = outbox .. "/" .. f.destination, age = f.age})
    stats.queued = stats.queued + 1
    count(f.destination)
    n = n + 1
  end
  if n > 0 then ndebug("queued " .. n .. " of " .. #found) end
end

function on_work(item, thread_id)
  local attempts = 0
  while attempts < config.retries do
    attempts = attempts + 1
    local ok, err = pcall(move, item.path, item.destination, item.name)
    if ok then return end
    if attempts == config.retries then
      stats.failed = stats.failed + 1
      ndebug("failed " .. url_encode(item.name) .. ": " .. tostring(err))
    end
  end
end

-- Self-check of the helpers at load, cheap enough to run in every state.
assert(trim("  a b  ") == "a b")
assert(#split("a,b,,c", ",") == 4)
assert(extension("x.tar.gz") == ".gz")
assert(select(2, route("invoice-12.pdf")) == 1)
assert(parse_date("report_2024-05-01") == 2024)
assert(#csv_fields('a,"b,""c""",d') == 3)
assert(to_json({a = 1, b = "x"}):find('"b": "x"'))
assert(url_encode("a b") == "a%20b")
assert(weekday_index.monday == 2 and parse_date("3 March 2020") == 2020)
