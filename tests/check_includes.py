#!/usr/bin/env python3
"""Reads every #include of the tree and fails on one that the layering does
not allow, naming the file and line. The table is the README's "Layering"."""
import os
import re
import sys

# Which of our folders a folder's product code may include (its own always).
ALLOWED = {
    "platform": {"platform"},
    "xml": {"xml"},
    "config": {"config", "xml"},
    "queue": {"queue", "platform"},
    "script": {"script", "platform"},
    "redis": {"redis", "queue", "script", "platform"},
    "engine": {"engine", "config", "queue", "redis", "script", "platform"},
    # The check mode loads the script as a worker would and names the reading frame's errors.
    "service": {"service", "engine", "config", "script", "xml", "platform"},
}
# Folders whose code may include anything of ours: tests, benchmarks, fuzzing.
FREE = {"tests", "bench", "fuzz"}

# Operating-system headers: only inside platform/posix and platform/win32.
OS_HEADER = re.compile(
    r"^(windows|winsock2|tlhelp32|process|unistd|pthread|poll|signal|fcntl|semaphore|sched|"
    r"sys/.*|systemd/.*)\.h$")
# Third-party headers and the only folders whose product code may use them.
THIRD_PARTY = [
    (re.compile(r"^expat\.h$"), {"xml/", "config/config_parser.h"}),
    (re.compile(r"^(lua\.hpp|lua\.h|lauxlib\.h|lualib\.h|lfs\.h)$"), {"script/"}),
    (re.compile(r"^hiredis/.*$"), {"redis/"}),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def check(root):
    problems = []
    for folder, _, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        top = rel_folder.split(os.sep)[0]
        if top.startswith(".") or top.startswith("build") or top in ("cmake", "deploy", "examples", "scripts"):
            continue
        for name in sorted(files):
            if not name.endswith((".h", ".hpp", ".cpp", ".c")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            is_test = name.endswith("_test.cpp")
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, header = m.groups()
                    where = f"{rel}:{number}"
                    if kind == '"':
                        target = header.split("/")[0]
                        if top in FREE or target == top:
                            continue
                        allowed = ALLOWED.get(top, set()) | ({"tests"} if is_test else set())
                        if target not in allowed:
                            problems.append(f"{where}: {top}/ may not include {header}"
                                            f" (allowed: {', '.join(sorted(allowed)) or 'nothing of ours'})")
                        elif target == "tests" and not header.startswith("tests/support/"):
                            problems.append(f"{where}: a unit test may include only tests/support/ of tests/")
                        continue
                    if top in FREE or is_test:
                        continue
                    if OS_HEADER.match(header) and not rel.startswith(("platform/posix/", "platform/win32/")):
                        problems.append(f"{where}: <{header}> is an operating-system header;"
                                        " only platform/posix/ and platform/win32/ may include one")
                    for pattern, places in THIRD_PARTY:
                        if pattern.match(header) and not any(rel.startswith(p) for p in places):
                            problems.append(f"{where}: <{header}> belongs to {', '.join(sorted(places))}")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = check(os.path.abspath(root))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layering")
        return 1
    print("every include keeps the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
