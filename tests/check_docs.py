#!/usr/bin/env python3
"""Checks that the documentation shows only what is run or says it is not.

In README.md and docs/*.md every fenced code block is one of:
- an example: the line before it is `<!-- example: docs/examples/NAME -->`,
  and the block is that file byte for byte (one trailing newline aside);
  the user-paths stage runs every file in docs/examples/;
- an excerpt: the line before it is `<!-- excerpt: docs/examples/NAME -->`,
  and the block's lines stand in that file one after another as shown;
- not run here: the line before it is `<!-- not run here: REASON -->`;
- text that is not a command: a block tagged `text` (output, messages).
Indented code blocks are refused, since they could hide a command, and so is
a fence with text after it, which leaves its block open.

With --fix, every example block is rewritten from its file (a missing file
still fails). Prints each fault and exits 1 when there is one."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = re.compile(r"^<!-- example: (docs/examples/[A-Za-z0-9._-]+) -->$")
EXCERPT = re.compile(r"^<!-- excerpt: (docs/examples/[A-Za-z0-9._-]+) -->$")
NOT_RUN = re.compile(r"^<!-- not run here: \S.* -->$")
FENCE = re.compile(r"^(```+)\s*([A-Za-z0-9_+-]*)\s*$")


def markdown_files():
    paths = [os.path.join(ROOT, "README.md")]
    docs = os.path.join(ROOT, "docs")
    if os.path.isdir(docs):
        paths += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    return [p for p in paths if os.path.isfile(p)]


def check(path, fix):
    """Returns the faults of one file; with fix, rewrites its example blocks."""
    rel = os.path.relpath(path, ROOT)
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    faults = []
    out = []
    i = 0
    previous = ""  # the last non-blank line outside a block
    blank_run = 0
    in_list = False
    while i < len(lines):
        line = lines[i]
        fence = FENCE.match(line)
        if not fence:
            # An indented block: four spaces after a blank line, not inside a list.
            if line.startswith("    ") and line.strip() and blank_run > 0 and not in_list:
                faults.append(f"{rel}:{i + 1}: an indented code block (use a fenced block and mark it)")
            if line.strip():
                if re.match(r"^\s*([-*+]|\d+\.)\s", line):
                    in_list = True
                elif not line.startswith(" ") and blank_run > 0:
                    in_list = False
                previous = line.strip()
                blank_run = 0
            else:
                blank_run += 1
            out.append(line)
            i += 1
            continue
        start = i
        end = i + 1
        while end < len(lines) and lines[end].strip() != fence.group(1):
            end += 1
        if end == len(lines):
            faults.append(f"{rel}:{start + 1}: a code block that is never closed")
            out += lines[start:]
            break
        body = lines[start + 1:end]
        # Text after a fence on the same line does not close the block: all
        # that follows would show as code, up to the next fence.
        for k, inner in enumerate(body):
            if inner.lstrip().startswith(fence.group(1)) and inner.strip() != fence.group(1):
                faults.append(f"{rel}:{start + k + 2}: text after a fence inside a code block")
        example = EXAMPLE.match(previous)
        if example:
            name = example.group(1)
            target = os.path.join(ROOT, name)
            if not os.path.isfile(target):
                faults.append(f"{rel}:{start + 1}: {name} does not exist")
            else:
                with open(target, encoding="utf-8") as f:
                    text = f.read()
                if text.endswith("\n"):
                    text = text[:-1]
                if "\n".join(body) != text:
                    if fix:
                        body = text.split("\n")
                    else:
                        faults.append(f"{rel}:{start + 1}: the block differs from {name}")
        elif EXCERPT.match(previous):
            name = EXCERPT.match(previous).group(1)
            target = os.path.join(ROOT, name)
            if not os.path.isfile(target):
                faults.append(f"{rel}:{start + 1}: {name} does not exist")
            else:
                with open(target, encoding="utf-8") as f:
                    text = f.read().split("\n")
                n = len(body)
                if n == 0 or not any(text[k:k + n] == body for k in range(len(text) - n + 1)):
                    faults.append(f"{rel}:{start + 1}: the block is not an excerpt of {name}")
        elif not NOT_RUN.match(previous) and fence.group(2) != "text":
            faults.append(f"{rel}:{start + 1}: a code block that is neither marked "
                          "<!-- example: docs/examples/NAME --> nor <!-- not run here: REASON -->")
        out.append(line)
        out += body
        out.append(lines[end])
        i = end + 1
        previous = ""
        blank_run = 0
    if fix and out != lines:
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(out))
    return faults


def main():
    fix = "--fix" in sys.argv[1:]
    faults = []
    files = markdown_files()
    for path in files:
        faults += check(path, fix)
    for fault in faults:
        print(fault)
    print(f"documentation blocks: {len(files)} file(s), {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
