#!/usr/bin/env python3
"""Checks that each layer of src/ includes only its own headers and those of
the layers below it. The order is the one in ARCHITECTURE.md; a file outside
every layer folder (main.cpp, the precompiled header) may include anything.
Exits 1 and lists each upward include when there is one.
    layers.py <source root>"""
import os
import re
import sys

# Lowest first. A layer may include itself and everything before it.
LAYERS = [
    "base", "files", "process", "settings", "providers", "projects", "python",
    "runner", "generation", "builder", "workspace",
    "web/http", "web/channel", "web/routes", "web",
]
RANK = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(relative):
    """The layer a path under src/ belongs to: its longest matching folder."""
    best = None
    for name in LAYERS:
        if relative.startswith(name + "/") and (best is None or len(name) > len(best)):
            best = name
    return best


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "src")
    problems = []
    for folder, _, names in os.walk(root):
        for name in names:
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            own = layer_of(relative)
            if own is None:
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                target = layer_of(included)
                if target is None:
                    problems.append(f"{relative}: includes {included}, which is in no layer")
                elif RANK[target] > RANK[own]:
                    problems.append(f"{relative} ({own}) includes {included} ({target}): a layer above it")
    for line in sorted(problems):
        print(line)
    if problems:
        print(f"{len(problems)} include(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
