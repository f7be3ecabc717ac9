#!/usr/bin/env python3
"""Folder dependencies of a source tree, from its #include lines.

Usage: scripts/check_include_layers.py DIR [DIR...]

Headers are included by bare file name, so an include names the folder
(the first sub-folder under DIR) that holds that header. Prints, for each
DIR, every folder -> folder edge with its count, and exits 1 when two or
more folders include each other, directly or round a longer loop, listing
each loop with the includes that make it.
"""
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(root, path):
    rel = os.path.relpath(path, root)
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else "."


def sources(root):
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            if f.endswith((".h", ".cpp")):
                yield os.path.join(d, f)


def edges_of(root):
    home = {}
    for path in sources(root):
        home.setdefault(os.path.basename(path), folder_of(root, path))
    edges = collections.defaultdict(list)
    for path in sources(root):
        src = folder_of(root, path)
        with open(path, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for inc in INCLUDE.findall(text):
            dst = home.get(os.path.basename(inc))
            if dst is not None and dst != src:
                edges[(src, dst)].append(
                    "%s -> %s" % (os.path.relpath(path, root), os.path.basename(inc)))
    return edges


def loops(edges):
    # Tarjan's strongly connected components; a component of two or more
    # folders is a loop.
    graph = collections.defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
        graph.setdefault(b, set())
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    failed = False
    for root in argv[1:]:
        edges = edges_of(root)
        print("%s:" % root)
        for (a, b), why in sorted(edges.items()):
            print("  %s -> %s (%d)" % (a, b, len(why)))
        for comp in loops(edges):
            failed = True
            print("  LOOP: %s" % ", ".join(comp))
            for (a, b), why in sorted(edges.items()):
                if a in comp and b in comp:
                    for w in why:
                        print("    %s" % w)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
