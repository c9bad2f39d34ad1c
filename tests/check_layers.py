#!/usr/bin/env python3
"""Checks that the project's includes read one way: every include is written
from the source root, and each folder includes only itself and the floors
below it (include <- platform <- kernels <- core <- adapters and tools).
The programs of tools/ link the library, which exports nothing but its entry
points, so of core/ they may include only the headers that hold all they
define (CORE_FOR_TOOLS), and those include nothing of core/ but each other.
Tests and benchmarks may include anything. Prints each offending line."""
import os
import re
import sys

FLOORS = {"include": 0, "platform": 1, "kernels": 2, "core": 3,
          "avisynth": 4, "vapoursynth": 4, "tools": 4}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# The parameter table and the integer reader: constant data and inline
# functions, compiled into the programs as into the library.
CORE_FOR_TOOLS = {"core/param_table.h", "core/integer_text.h"}

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
faults = []
for top in sorted(os.listdir(root)):
    if top.startswith((".", "build")) or not os.path.isdir(os.path.join(root, top)):
        continue
    for folder, _, names in os.walk(os.path.join(root, top)):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp", ".c")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            with open(path, encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    where = f"{rel}:{number}: {line.strip()}"
                    if target.startswith("../") or "/" not in target:
                        faults.append(f"{where}: not written from the source root")
                    elif not os.path.exists(os.path.join(root, target)):
                        faults.append(f"{where}: no such file from the source root")
                    elif top in FLOORS:
                        other = target.split("/")[0]
                        if other != top and FLOORS.get(other, 99) >= FLOORS[top]:
                            faults.append(f"{where}: {top}/ may not include {other}/")
                        elif top == "tools" and other == "core" and target not in CORE_FOR_TOOLS:
                            faults.append(f"{where}: tools/ may include of core/ only "
                                          + ", ".join(sorted(CORE_FOR_TOOLS)))
                        elif (rel in CORE_FOR_TOOLS and other == "core" and target not in CORE_FOR_TOOLS):
                            faults.append(f"{where}: a header the tools include may include of core/ "
                                          "only the others they include")
for fault in faults:
    print(fault)
print(f"include layering: {len(faults)} fault(s)")
sys.exit(1 if faults else 0)
