-- Three items, two of which fail: two error lines among ordinary ones.
function on_wake()
  if done then return end
  done = true
  ndebug("hello from on_wake")
  for i = 1, 3 do add_work{n = i} end
end
function on_work(item)
  ndebug("work " .. item.n)
  if item.n ~= "2" then error("item failed " .. item.n, 0) end
end
