-- Nothing to do: what the process costs while it waits.
function on_wake() end
function on_work(item, thread_id) end
