#!/usr/bin/env python3
"""Fails when a source file does not compile on its own.

usage: includes.py <build dir> [jobs]

The libraries and test programs are compiled in unity batches, where a file
that misses an include of its own still builds because a file before it in
the batch has it. This compiles every file of every batch alone, parse and
semantic checks only (-fsyntax-only, no code), with the flags of its batch
from the build's compile_commands.json.
"""
import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

build = pathlib.Path(sys.argv[1])
jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 2
unity_source = re.compile(r"-c (\S*/Unity/unity_\d+_cxx\.cxx)")
included = re.compile(r'^#include "([^"]+)"', re.M)


def alone(command):
    """The batch's compiler and flags, without its launcher, outputs and code generation."""
    args = shlex.split(command)
    start = next(i for i, a in enumerate(args) if re.search(r"(g\+\+|c\+\+|clang\+\+)(-\d+)?$", a))
    out, skip = [], False
    for a in args[start:]:
        if skip:
            skip = False
        elif a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
        elif a in ("-MD", "-MMD") or a.endswith(".cxx") or a.startswith(("-O", "-g", "-fsanitize")):
            pass
        elif a == "-include" or a.startswith("-Winvalid-pch"):
            # the precompiled header would supply what a file forgot
            skip = a == "-include"
        else:
            out.append(a)
    return out + ["-fsyntax-only"]


work = []
for entry in json.loads((build / "compile_commands.json").read_text()):
    m = unity_source.search(entry["command"])
    if not m:
        continue  # compiled on its own already
    flags = alone(entry["command"])
    for source in included.findall(pathlib.Path(m.group(1)).read_text()):
        work.append((source, flags, entry["directory"]))
if not work:
    sys.exit("includes: no unity batches in " + str(build) + "/compile_commands.json")


def check(item):
    source, flags, directory = item
    r = subprocess.run(flags + [source], cwd=directory, capture_output=True, text=True)
    return source, r.returncode, r.stderr


failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for source, code, err in pool.map(check, work):
        if code != 0:
            failed += 1
            print(f"includes: {source} does not compile on its own:\n{err[:3000]}")
print(f"includes: {len(work)} files, {failed} that do not compile on their own")
sys.exit(1 if failed else 0)
