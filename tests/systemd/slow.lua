-- Nine states that take a second each to load: a start far longer than the
-- start timeout, but one that moves on.
os.execute("sleep 1")
function on_wake() end
function on_work(item) end
