#!/usr/bin/env python3
"""The objects of the instruction-set units (kernels/x86/, kernels/arm/)
define no symbol with external linkage but their kernel set.

    check_unit_symbols.py NM OBJECT...

Objects whose names are not those of instruction-set units are passed over,
so the whole object list of the library may be given.
"""
import os
import re
import subprocess
import sys

UNIT = re.compile(r"vector_kernel_[a-z0-9]+\.cpp\.o(bj)?$")
# kalvo::<name>_kernel_set, the one object each unit defines.
ENTRY = re.compile(r"^_ZN5kalvo[0-9]+[a-z0-9]+_kernel_setE$")
# What the compiler itself emits in every object that may unwind: the
# pointer to the exception-handling personality routine (the same in every
# object, and no function of kalvo's).
COMPILER = {"DW.ref.__gxx_personality_v0"}
# AddressSanitizer's one-definition-rule indicator of a global it
# instruments: "__odr_asan." and the global's own name.
ODR_INDICATOR = "__odr_asan."


def allowed(name):
    if name.startswith(ODR_INDICATOR):
        name = name[len(ODR_INDICATOR):]
    return ENTRY.match(name) is not None or name in COMPILER


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip())
        return 2
    nm = sys.argv[1]
    objects = []
    for arg in sys.argv[2:]:
        objects.extend(a for a in arg.split(";") if a)
    checked = 0
    bad = []
    for obj in objects:
        if not UNIT.search(os.path.basename(obj)):
            continue
        checked += 1
        out = subprocess.run([nm, "--defined-only", "-P", obj], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 2:
                continue
            name, kind = parts[0], parts[1]
            # Lower-case kinds are local; upper-case ones, weak (W, V) and
            # unique (u) symbols have external linkage.
            if kind.islower() and kind not in ("u", "v", "w"):
                continue
            if not allowed(name):
                bad.append("%s: %s %s" % (os.path.basename(obj), kind, name))
    if checked == 0:
        print("no object of an instruction-set unit was given")
        return 1
    if bad:
        print("instruction-set units define symbols with external linkage besides their kernel set:")
        print("\n".join(bad))
        return 1
    print("%d objects of instruction-set units: only the kernel sets have external linkage" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
