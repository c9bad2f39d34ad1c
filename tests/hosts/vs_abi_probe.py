#!/usr/bin/env python3
"""Writes a C++ program that prints the binary facts of the VapourSynth
declarations in the project's own header HEADER: every enumerator's value,
the size of every record and the offset and type of each of its members, and
the offset and full type (arguments, result, noexcept) of every member of
the function tables. Compiled once against the project's header and once
against the host's (the program includes HOST_HEADER, a macro), the two
programs must print the same lines.

usage: vs_abi_probe.py HEADER > probe.cpp
"""
import re
import sys

text = open(sys.argv[1], encoding="utf-8").read()
text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)

enumerators = []
for body in re.findall(r"typedef\s+enum\s+\w+\s*\{(.*?)\}", text, flags=re.S):
    for item in body.split(","):
        name = item.split("=")[0].strip()
        if name:
            enumerators.append(name)

records = []  # (name, [members])
for name, body in re.findall(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}\s*\w+\s*;", text, flags=re.S):
    members = re.findall(r"(\w+)\s*(?:\[\d+\])?\s*;", body)
    records.append((name, members))

tables = []  # (name, [members])
for name, body in re.findall(r"^struct\s+(\w+)\s*\{(.*?)^\};", text, flags=re.S | re.M):
    members = re.findall(r"\(\s*VS_CC\s*\*\s*(\w+)\s*\)", body)
    tables.append((name, members))

out = sys.stdout
out.write("#include HOST_HEADER\n#include <cstddef>\n#include <cstdio>\n#include <typeinfo>\n")
out.write("int main() {\n")
for e in enumerators:
    out.write(f'    std::printf("enum {e} %lld\\n", static_cast<long long>({e}));\n')
for name, members in records + tables:
    out.write(f'    std::printf("size {name} %zu\\n", sizeof({name}));\n')
    for m in members:
        out.write(f'    std::printf("member {name}.{m} %zu %s\\n", offsetof({name}, {m}), '
                  f'typeid(decltype({name}::{m})).name());\n')
out.write("    return 0;\n}\n")
