#!/usr/bin/env python3
"""End-to-end benchmarks of the quillmoor binary, beside plain Lua and luv.

    run_bench.py --quillmoor BUILD/quillmoor [--state-load BUILD/state_load_bench]
                 [--rounds 5] [--items 200000] [--idle-seconds 10]

Every figure that is compared is measured in the same invocation; each round
measures every subject once, in turn, so that load from other processes on a
shared machine hits all of them alike. Ratios are taken within a round and the
median over the rounds is printed, with the spread.
"""

import argparse
import datetime
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
JOBS = os.path.join(HERE, "jobs")
REFERENCE = os.path.join(HERE, "reference")
LUA = shutil.which("lua5.1") or "lua5.1"


def fail(message):
    sys.exit("bench: " + message)


def write_config(folder, name, script, wake_interval=1000, worker_num=1):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("<setting><service wake_interval='%d' worker_num='%d'/>"
                "<script path='%s'/></setting>\n" % (wake_interval, worker_num, script))
    return path


class service:
    """One quillmoor process; its standard error is read line by line."""

    def __init__(self, binary, config, env=None, notify=None):
        child_env = dict(os.environ)
        child_env.pop("NOTIFY_SOCKET", None)
        if env:
            child_env.update(env)
        if notify:
            child_env["NOTIFY_SOCKET"] = notify
        self.lines = []
        self.cond = threading.Condition()
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([binary, config], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=child_env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            # "[tid] text": keep the text
            text = line.split("] ", 1)[1] if line.startswith("[") and "] " in line else line
            with self.cond:
                self.lines.append(text)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_line(self, prefix, deadline=120.0):
        end = time.monotonic() + deadline
        with self.cond:
            while True:
                for text in self.lines:
                    if text is not None and text.startswith(prefix):
                        return text
                if None in self.lines:
                    fail("quillmoor ended before '%s': %s" % (prefix, self.lines))
                left = end - time.monotonic()
                if left <= 0:
                    fail("no '%s' line within %.0f s" % (prefix, deadline))
                self.cond.wait(left)

    def stop(self, deadline=120.0):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(deadline)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("quillmoor did not stop within %.0f s" % deadline)
        self.reader.join()
        if code != 0:
            fail("quillmoor exited with %d: %s" % (code, self.lines))
        return time.perf_counter()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# --- 1 and 2: throughput ----------------------------------------------------

def quillmoor_run(binary, config, items, env=None):
    """Seconds from start to exit for one queue-and-drain run."""
    s = service(binary, config, env=dict(env or {}, QM_BENCH_N=str(items)))
    try:
        s.wait_line("queued ")
        ended = s.stop()
    finally:
        s.kill()
    handled = sum(int(t.split()[1]) for t in s.lines if t and t.startswith("handled "))
    if handled != items:
        fail("quillmoor handled %d of %d items" % (handled, items))
    return ended - s.started


def process_run(argv, items, env=None):
    child_env = dict(os.environ)
    if env:
        child_env.update(env)
    started = time.perf_counter()
    done = subprocess.run(argv + [str(items)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=child_env)
    ended = time.perf_counter()
    if done.returncode != 0 or ("handled %d" % items) not in done.stderr.decode():
        fail("%s failed: %s" % (argv, done.stderr.decode()))
    return ended - started


SMALL_WORKERS = (1, 2, 5, 16)
HEAVY_WORKERS = (1, 2, 5)


def throughput(args, folder, workers, items, work, references):
    """Items/s of each subject, one list a subject, a value a round. `work`
    rounds of a Lua loop per item (QM_BENCH_WORK); `references` adds luv."""
    script = os.path.join(JOBS, "throughput.lua")
    env = {"QM_BENCH_WORK": str(work)}
    configs = {w: write_config(folder, "throughput%d.xml" % w, script, worker_num=w) for w in workers}
    subjects = {"quillmoor w=%d" % w: (lambda n, w=w: quillmoor_run(args.quillmoor, configs[w], n, env))
                for w in workers}
    subjects["plain lua"] = lambda n: process_run([LUA, os.path.join(REFERENCE, "plain.lua")], n, env)
    if references:
        for pool in (1, 2):
            subjects["luv pool=%d" % pool] = (
                lambda n, pool=pool: process_run([LUA, os.path.join(REFERENCE, "luv.lua")], n,
                                                 {"UV_THREADPOOL_SIZE": str(pool)}))
    rates = {name: [] for name in subjects}
    for r in range(args.rounds):
        for name, run in subjects.items():
            empty = run(0)
            full = run(items)
            rates[name].append(items / max(full - empty, 1e-9))
        print("  round %d: %s" % (r + 1, ", ".join("%s %.0f/s" % (k, v[-1]) for k, v in rates.items())),
              file=sys.stderr)
    return rates


def ratios(a, b):
    return [x / y for x, y in zip(a, b)]


# --- the shared queue on Redis ------------------------------------------------

class redis_server:
    """A redis-server of the benchmark's own: 127.0.0.1, a free port, a scratch
    folder, no persistence (the figures are the queue's, not the disk's)."""

    def __init__(self, folder):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        data = os.path.join(folder, "redis")
        os.makedirs(data, exist_ok=True)
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--dir", data,
             "--save", "", "--appendonly", "no", "--daemonize", "no", "--logfile", os.path.join(data, "log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 30
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port))
                self.reader = self.sock.makefile("rb")
                if self.command("PING") == "PONG":
                    break
            except OSError:
                pass
            if time.monotonic() > end:
                fail("redis-server did not answer")
            time.sleep(0.05)

    def command(self, *args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a.encode() if isinstance(a, str) else a
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        self.sock.sendall(out)
        return self._reply()

    def _reply(self):
        line = self.reader.readline()[:-2]
        kind, rest = line[:1], line[1:]
        if kind in (b"+", b"-"):
            return rest.decode()
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self.reader.read(n + 2)[:-2]
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._reply() for _ in range(n)]
        fail("unexpected reply from redis-server: %r" % line)

    def drained(self, stream, group):
        pending = self.command("XPENDING", stream, group)
        return self.command("XLEN", stream) == 0 and isinstance(pending, list) and pending[0] == 0

    def stop(self):
        self.sock.close()
        self.proc.terminate()
        self.proc.wait()


def write_redis_config(folder, name, script, port, role):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("<setting><service wake_interval='1000' worker_num='1'/><script path='%s'/>"
                "<queue type='redis' address='127.0.0.1:%d' stream='bench' group='bench' role='%s'/>"
                "</setting>\n" % (script, port, role))
    return path


def redis_run(args, server, configs, items, env):
    """Seconds from the producer's start until every item was handled and
    acknowledged; the stop leaves the stream alone, so the end is read there."""
    server.command("DEL", "bench")
    env = dict(env, QM_BENCH_N=str(items))
    consumers = [service(args.quillmoor, c, env=env) for c in configs[1:]]
    producer = service(args.quillmoor, configs[0], env=env)
    running = consumers + [producer]
    try:
        producer.wait_line("queued ")
        end = time.monotonic() + 600
        while not server.drained("bench", "bench"):
            if time.monotonic() > end:
                fail("the Redis queue did not drain")
            time.sleep(0.002)
        ended = time.perf_counter()
        for s in running:
            s.stop()
    finally:
        for s in running:
            s.kill()
    handled = sum(int(t.split()[1]) for s in running for t in s.lines if t and t.startswith("handled "))
    if handled != items:
        fail("the Redis queue handled %d of %d items" % (handled, items))
    return ended - producer.started


def redis_throughput(args, folder, items, work):
    """Items/s through Redis with one instance (one worker) and with two (one
    worker each, the second a consumer only), beside the memory queue."""
    script = os.path.join(JOBS, "throughput.lua")
    env = {"QM_BENCH_WORK": str(work)}
    server = redis_server(folder)
    try:
        both = write_redis_config(folder, "redis_both.xml", script, server.port, "both")
        consumer = write_redis_config(folder, "redis_consumer.xml", script, server.port, "consumer")
        memory_configs = {w: write_config(folder, "memory%d.xml" % w, script, worker_num=w) for w in (1, 2)}
        subjects = {
            "memory w=1": lambda n: quillmoor_run(args.quillmoor, memory_configs[1], n, env),
            "memory w=2": lambda n: quillmoor_run(args.quillmoor, memory_configs[2], n, env),
            "redis 1 instance": lambda n: redis_run(args, server, [both], n, env),
            "redis 2 instances": lambda n: redis_run(args, server, [both, consumer], n, env),
        }
        rates = {name: [] for name in subjects}
        for r in range(args.rounds):
            for name, run in subjects.items():
                rates[name].append(items / max(run(items), 1e-9))
            print("  redis round %d: %s" % (r + 1, ", ".join("%s %.0f/s" % (k, v[-1]) for k, v in rates.items())),
                  file=sys.stderr)
        return rates
    finally:
        server.stop()


def verdict(values, target, at_least=True):
    m = statistics.median(values)
    return "met" if (m >= target if at_least else m <= target) else "MISSED"


# --- 3: memory per queued item -----------------------------------------------

def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    fail("no VmRSS for %d" % pid)


def memory_run(args, folder, items):
    script = os.path.join(JOBS, "memory.lua")
    config = write_config(folder, "memory.xml", script, worker_num=1)
    release = os.path.join(folder, "release")
    if os.path.exists(release):
        os.unlink(release)
    os.mkfifo(release)
    s = service(args.quillmoor, config, env={"QM_BENCH_N": str(items), "QM_BENCH_RELEASE": release})
    try:
        s.wait_line("queued ")
        rss = vm_rss_kib(s.proc.pid)
        # Opening the FIFO's write end lets the held worker's open return.
        with open(release, "w"):
            pass
        s.stop()
    finally:
        s.kill()
    return rss


def memory(args, folder):
    per_item = []
    for _ in range(args.rounds):
        empty = memory_run(args, folder, 0)
        full = memory_run(args, folder, args.items)
        per_item.append((full - empty) * 1024.0 / args.items)
    return per_item


# --- 4: idle quietness ---------------------------------------------------------

def thread_sample(pid):
    """{tid: (cpu nanoseconds, voluntary switches, name)} for every thread."""
    sample = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "schedstat") as f:
                cpu_ns = int(f.read().split()[0])
            voluntary = None
            with open(base + "status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary = int(line.split()[1])
            with open(base + "stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
                ticks = int(fields[11]) + int(fields[12])  # utime + stime
        except FileNotFoundError:
            continue
        sample[int(tid)] = (cpu_ns, voluntary, ticks)
    return sample


def notify_socket(folder):
    path = os.path.join(folder, "notify.sock")
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    return sock, path


def wait_ready(sock, deadline=60.0):
    end = time.monotonic() + deadline
    while True:
        left = end - time.monotonic()
        if left <= 0:
            fail("no READY=1 within %.0f s" % deadline)
        sock.settimeout(left)
        message = sock.recv(4096).decode(errors="replace")
        if "READY=1" in message.split("\n"):
            return time.perf_counter()


def idle(args, folder):
    script = os.path.join(JOBS, "idle.lua")
    config = write_config(folder, "idle.xml", script, wake_interval=1000, worker_num=2)
    sock, path = notify_socket(folder)
    s = service(args.quillmoor, config, notify=path)
    try:
        wait_ready(sock)
        time.sleep(1.5)  # let start-up settle
        before = thread_sample(s.proc.pid)
        time.sleep(args.idle_seconds)
        after = thread_sample(s.proc.pid)
        s.stop()
    finally:
        s.kill()
        sock.close()
    per_thread = {}
    for tid, (cpu, vol, ticks) in after.items():
        if tid in before:
            b = before[tid]
            per_thread[tid] = (cpu - b[0], vol - b[1], ticks - b[2])
    return per_thread


# --- 5: start-up -----------------------------------------------------------------

def startup_run(args, folder, config):
    sock, path = notify_socket(folder)
    try:
        s = service(args.quillmoor, config, notify=path)
        try:
            ready = wait_ready(sock)
            s.stop()
        finally:
            s.kill()
    finally:
        sock.close()
    return ready - s.started


def startup(args, folder):
    script = os.path.join(JOBS, "startup.lua")
    configs = {w: write_config(folder, "startup%d.xml" % w, script, worker_num=w) for w in (1, 64)}
    times = {1: [], 64: []}
    load = []
    for _ in range(args.rounds * 3):
        for w in (1, 64):
            times[w].append(startup_run(args, folder, configs[w]))
        if args.state_load:
            # A fresh process loading 64 states, as the service's start does:
            # its first sample, on memory the process has not used before.
            out = subprocess.run([args.state_load, script, "64"], capture_output=True, text=True, check=True)
            load.append(float(out.stdout.split()[0]))
    return times, load


# --- the table ----------------------------------------------------------------------

def spread(values, fmt):
    return (fmt % statistics.median(values)) + "  [" + (fmt % min(values)) + " .. " + (fmt % max(values)) + "]"


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores, Linux %s" % (model, os.cpu_count() or 0, platform.release())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quillmoor", required=True)
    p.add_argument("--state-load")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--items", type=int, default=200000)
    p.add_argument("--idle-seconds", type=float, default=10.0)
    p.add_argument("--heavy-items", type=int, default=20000)
    p.add_argument("--heavy-work", type=int, default=13000, help="loop rounds an item, about 70 us here")
    p.add_argument("--redis-items", type=int, default=20000)
    p.add_argument("--only", default="throughput,heavy,memory,idle,startup,redis")
    args = p.parse_args()
    args.quillmoor = os.path.abspath(args.quillmoor)
    only = set(args.only.split(","))

    folder = tempfile.mkdtemp(prefix="qm-bench-")
    rows = []
    try:
        if "throughput" in only:
            rates = throughput(args, folder, SMALL_WORKERS, args.items, 0, True)
            n = args.rounds
            luv_best = [max(rates["luv pool=1"][i], rates["luv pool=2"][i]) for i in range(n)]
            plain = rates["plain lua"]
            one = rates["quillmoor w=1"]
            rows.append(("small items: plain lua items/s", spread(plain, "%.0f"), "reference"))
            rows.append(("small items: luv best of pool 1, 2 items/s", spread(luv_best, "%.0f"), "reference"))
            for w in SMALL_WORKERS:
                q = rates["quillmoor w=%d" % w]
                rows.append(("small items: quillmoor w=%d items/s" % w, spread(q, "%.0f"), ""))
                rows.append(("  w=%d / plain lua" % w, spread(ratios(q, plain), "%.2fx"),
                             "target >= 1.0x: " + verdict(ratios(q, plain), 1.0)
                             + (", moonshot 1.5x: " + verdict(ratios(q, plain), 1.5) if w == 1 else "")))
                if w != 1:
                    rows.append(("  w=%d / w=1" % w, spread(ratios(q, one), "%.2fx"),
                                 "target >= 0.9x: " + verdict(ratios(q, one), 0.9)))
            rows.append(("  w=1 / luv best", spread(ratios(one, luv_best), "%.2fx"), ""))
        if "heavy" in only:
            rates = throughput(args, folder, HEAVY_WORKERS, args.heavy_items, args.heavy_work, False)
            plain = rates["plain lua"]
            rows.append(("heavy items (%d loop rounds): plain lua items/s" % args.heavy_work,
                         spread(plain, "%.0f"), "reference: %.0f us an item" % (1e6 / statistics.median(plain))))
            one = rates["quillmoor w=1"]
            for w in HEAVY_WORKERS:
                q = rates["quillmoor w=%d" % w]
                rows.append(("heavy items: quillmoor w=%d items/s" % w, spread(q, "%.0f"), ""))
                if w > 1:
                    # The same interpreter on both sides: the lua5.1 program may
                    # carry a build of Lua of its own, faster or slower.
                    rows.append(("  w=%d / w=1" % w, spread(ratios(q, one), "%.2fx"), "scaling; the limit is the core count"))
                rows.append(("  w=%d / plain lua" % w, spread(ratios(q, plain), "%.2fx"),
                             "target >= 1.8x: " + verdict(ratios(q, plain), 1.8) if w > 1 else ""))
        if "redis" in only and shutil.which("redis-server"):
            for kind, work in (("small", 0), ("heavy", args.heavy_work)):
                rates = redis_throughput(args, folder, args.redis_items, work)
                one = rates["redis 1 instance"]
                for name in ("memory w=1", "memory w=2", "redis 1 instance", "redis 2 instances"):
                    rows.append(("%s items, N=%d: %s items/s" % (kind, args.redis_items, name),
                                 spread(rates[name], "%.0f"),
                                 "one worker an instance" if name.startswith("redis") else ""))
                rows.append(("  %s: redis 2 instances / 1" % kind,
                             spread(ratios(rates["redis 2 instances"], one), "%.2fx"), ""))
        elif "redis" in only:
            rows.append(("redis", "skipped", "redis-server is not installed"))
        if "memory" in only:
            per_item = memory(args, folder)
            rows.append(("memory bytes/queued item", spread(per_item, "%.0f"),
                         "target <= 300: " + ("met" if statistics.median(per_item) <= 300 else "MISSED")))
        if "idle" in only:
            per_thread = idle(args, folder)
            cpu_ms = sum(v[0] for v in per_thread.values()) / 1e6
            switches = sum(v[1] for v in per_thread.values())
            woken = sorted(v[1] for v in per_thread.values() if v[1] > 0)
            allowed = int(args.idle_seconds) + 1
            rows.append(("idle %.0f s: CPU ms (all threads)" % args.idle_seconds, "%.2f" % cpu_ms,
                         "target < 10: " + ("met" if cpu_ms < 10 else "MISSED")))
            rows.append(("idle %.0f s: voluntary switches" % args.idle_seconds,
                         "%d in %d of %d threads %s" % (switches, len(woken), len(per_thread), woken),
                         "target <= %d, one thread: " % allowed
                         + ("met" if switches <= allowed and len(woken) <= 1 else "MISSED")))
        if "startup" in only:
            times, load = startup(args, folder)
            t1, t64 = statistics.median(times[1]), statistics.median(times[64])
            per_worker = (t64 - t1) / 63
            rows.append(("start-up to READY=1, w=1 ms", spread([t * 1e3 for t in times[1]], "%.2f"), ""))
            rows.append(("start-up to READY=1, w=64 ms", spread([t * 1e3 for t in times[64]], "%.2f"), ""))
            rows.append(("  cost per extra worker us", "%.0f" % (per_worker * 1e6), ""))
            if load:
                rows.append(("  script load into one state us", spread([x * 1e6 for x in load], "%.0f"),
                             "64 in a fresh process, measured in each round"))
                ratio = per_worker / statistics.median(load)
                rows.append(("  extra worker / script load", "%.2fx" % ratio,
                             "target <= 1.2x: " + ("met" if ratio <= 1.2 else "MISSED")))
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print()
    print("quillmoor benchmarks, %s, %s" % (datetime.date.today().isoformat(), machine()))
    print("N = %d three-field items, %d rounds (median [min .. max])" % (args.items, args.rounds))
    print()
    width = max(len(r[0]) for r in rows)
    vwidth = max(len(r[1]) for r in rows)
    print("| %s | %s | %s |" % ("measure".ljust(width), "value".ljust(vwidth), "note"))
    print("|%s|%s|%s|" % ("-" * (width + 2), "-" * (vwidth + 2), "------"))
    for name, value, note in rows:
        print("| %s | %s | %s |" % (name.ljust(width), value.ljust(vwidth), note))


if __name__ == "__main__":
    main()
