#!/usr/bin/env python3
"""Fails when a source file includes a folder its library does not depend on.

usage: layering.py <src dir> <layers.txt>
layers.txt holds one "library=dep,dep,..." line per library (written by the
build from each library's dependencies). A file in src/<lib>/ (sub-folders
included) may include "<lib>/..." and "<dep>/..." for its declared deps;
nothing outside src/app/ and src/main.cpp may include "app/".
"""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1])
layers = {}
for line in pathlib.Path(sys.argv[2]).read_text().splitlines():
    if "=" in line:
        name, deps = line.split("=", 1)
        layers[name] = {d for d in deps.split(",") if d}

include = re.compile(r'^\s*#\s*include\s+"([^/"]+)/')
bad = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".cpp", ".hpp", ".h"):
        continue
    rel = path.relative_to(src)
    if len(rel.parts) < 2:
        continue  # main.cpp: the program's entry may include anything
    lib = rel.parts[0]
    if lib not in layers:
        bad.append(f"{rel}: folder {lib}/ is not a library of the build")
        continue
    allowed = layers[lib] | {lib}
    for n, text in enumerate(path.read_text().splitlines(), 1):
        m = include.match(text)
        if m and m.group(1) not in allowed:
            bad.append(f"{rel}:{n}: includes {m.group(1)}/ but {lib} depends only on "
                       f"{', '.join(sorted(layers[lib])) or 'nothing'}")
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
