#!/usr/bin/env python3
"""The #include lines between app/<area> folders (and hook/) follow the floors in layering.txt.

  layering_test.py ROOT [EDGES_FILE]

An area includes only areas on lower floors, and only along an edge the list allows; the
included graph has no cycle. Listed edges that no include uses any more are named but do
not fail: two changes that each drop one of an edge's includes must still merge green.
"""
import collections
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]((?:app|hook)/[^">]+)[">]')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".ipp", ".inc")
FLOOR = re.compile(r"^#\s*floor\s+(\d+):\s*(.*)$")
EDGE = re.compile(r"^([a-z_]+)\s*->\s*([a-z_]+)$")


def area_of(rel):
    """The area a path under ROOT belongs to: app/<area>/... or hook/..."""
    parts = rel.split("/")
    if parts[0] == "hook":
        return "hook"
    if parts[0] == "app" and len(parts) > 2:
        return parts[1]
    return None


def included_edges(root):
    """{(from, to): [file, ...]} for every include that crosses from one area into another."""
    edges = collections.defaultdict(list)
    for top in ("app", "hook"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                here = area_of(rel)
                if here is None:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        there = area_of(m.group(1))
                        if there and there != here:
                            edges[(here, there)].append(f"{rel}:{n}")
    return edges


def read_list(path):
    """(floors {area: floor}, allowed {(from, to)}, problems)."""
    floors, allowed, problems = {}, set(), []
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            m = FLOOR.match(line)
            if m:
                for area in m.group(2).split():
                    if area in floors:
                        problems.append(f"line {n}: {area} is on two floors")
                    floors[area] = int(m.group(1))
                continue
            if not line or line.startswith("#"):
                continue
            m = EDGE.match(line)
            if not m:
                problems.append(f"line {n}: not 'from -> to': {line}")
                continue
            allowed.add((m.group(1), m.group(2)))
    return floors, allowed, problems


def find_cycle(edges):
    """One cycle as [a, b, ..., a], or None."""
    graph = collections.defaultdict(list)
    for a, b in sorted(edges):
        graph[a].append(b)
    state, stack = {}, []

    def visit(v):
        state[v] = 1
        stack.append(v)
        for w in graph[v]:
            if state.get(w) == 1:
                return stack[stack.index(w):] + [w]
            if w not in state:
                found = visit(w)
                if found:
                    return found
        stack.pop()
        state[v] = 2
        return None

    for v in sorted(graph):
        if v not in state:
            found = visit(v)
            if found:
                return found
    return None


def check(root, list_path):
    """(failures, notes) for the tree at root against the list."""
    floors, allowed, failures = read_list(list_path)
    edges = included_edges(root)
    notes = []
    areas = {a for e in edges for a in e}
    for area in sorted(areas - floors.keys()):
        failures.append(f"{area} is on no floor: add it to a '# floor N:' line")
    for (a, b), where in sorted(edges.items()):
        if (a, b) not in allowed:
            failures.append(f"{a} -> {b} is not an allowed edge ({', '.join(where[:3])})")
    for a, b in sorted(allowed):
        if a not in floors or b not in floors:
            continue
        if floors[a] <= floors[b]:
            failures.append(f"{a} -> {b} does not go down: floor {floors[a]} -> floor {floors[b]}")
    cycle = find_cycle(edges)
    if cycle:
        failures.append("include cycle: " + " -> ".join(cycle))
    for a, b in sorted(allowed - edges.keys()):
        notes.append(f"{a} -> {b} is listed but no include uses it: strike it")
    return failures, notes


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


# The checker's own cases: a tree, a list, and the failure expected (None: passes).
LOW_HIGH = {"app/low/a.h": "#pragma once\n", "app/high/b.cpp": '#include "app/low/a.h"\n'}
CASES = [
    ("a listed downward edge", LOW_HIGH, "# floor 0: low\n# floor 1: high\nhigh -> low\n", None),
    ("an edge missing from the list", LOW_HIGH, "# floor 0: low\n# floor 1: high\n",
     "high -> low is not an allowed edge (app/high/b.cpp:1)"),
    ("an area on no floor", LOW_HIGH, "# floor 0: low\nhigh -> low\n", "high is on no floor"),
    ("an upward edge listed", {"app/low/a.cpp": '#include "app/high/b.h"\n', "app/high/b.h": ""},
     "# floor 0: low\n# floor 1: high\nlow -> high\n", "low -> high does not go down: floor 0 -> floor 1"),
    ("an edge within one floor", {"app/x/a.cpp": '#include "app/y/b.h"\n', "app/y/b.h": ""},
     "# floor 0: x y\nx -> y\n", "x -> y does not go down: floor 0 -> floor 0"),
    ("a cycle", {"app/x/a.cpp": '#include "app/y/b.h"\n', "app/y/b.cpp": '#include "app/x/a.h"\n'},
     "# floor 0: x\n# floor 1: y\nx -> y\ny -> x\n", "include cycle: x -> y -> x"),
    ("an edge with a trailing note", LOW_HIGH, "# floor 0: low\n# floor 1: high\nhigh -> low  # why\n",
     "not 'from -> to'"),
    ("a hook include and a nested folder",
     {"hook/src/main.cpp": '#include "app/low/deep/c.h"\n', "app/low/deep/c.h": ""},
     "# floor 0: low\n# floor 1: hook\nhook -> low\n", None),
    ("includes within one area", {"app/low/a.cpp": '#include "app/low/sub/a.h"\n'}, "# floor 0: low\n", None),
]


CYCLES = [
    ("no edges", [], None),
    ("a chain", [("a", "b"), ("b", "c")], None),
    ("a diamond", [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d")], None),
    ("two areas", [("a", "b"), ("b", "a")], ["a", "b", "a"]),
    ("a ring of three behind a tail", [("t", "a"), ("a", "b"), ("b", "c"), ("c", "a")], ["a", "b", "c", "a"]),
]


def self_test():
    failures = []
    for name, edges, expected in CYCLES:
        got = find_cycle(edges)
        if got != expected:
            failures.append(f"cycle in {name}: expected {expected}, got {got}")
    for name, tree, listing, expected in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            write(tmp, tree)
            list_path = os.path.join(tmp, "layering.txt")
            write(tmp, {"layering.txt": listing})
            got, _ = check(tmp, list_path)
            if expected is None and got:
                failures.append(f"{name}: expected to pass, got {got}")
            elif expected is not None and not any(expected in g for g in got):
                failures.append(f"{name}: expected '{expected}', got {got}")
    return failures


def main():
    root = sys.argv[1]
    list_path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "layering.txt")
    failures = [f"checker: {f}" for f in self_test()]
    found, notes = check(root, list_path)
    failures += found
    for note in notes:
        print(note)
    for failure in failures:
        print("FAIL " + failure)
    if failures:
        sys.exit(1)
    print(f"layering: every include between areas follows {os.path.basename(list_path)}")


if __name__ == "__main__":
    main()
