#!/usr/bin/env python3
"""Compares the frames of two YUV4MPEG2 streams of one size and subsampling,
sample by sample: EXPECTED (the program's output) against GOT (the
shader's). With --tolerance N a sample may differ by up to N. When EXPECTED
is deeper than GOT, its samples are first brought to GOT's depth as a player
reads them: divided by 2^(difference) and rounded. Prints one line per plane
of the first frame that differs, and a summary; exits 1 on a difference
beyond the tolerance or a different frame count."""
import argparse
import re
import sys


def read_y4m(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"\n")
    fields = data[:end].split()[1:]
    width = height = 0
    tag = "420jpeg"
    for field in fields:
        if field[:1] == b"W":
            width = int(field[1:])
        elif field[:1] == b"H":
            height = int(field[1:])
        elif field[:1] == b"C":
            tag = field[1:].decode()
    m = re.match(r"(420|422|444)(?:jpeg|mpeg2|paldv)?(?:p(\d+))?$", tag)
    if not m:
        sys.exit(f"{path}: colour tag {tag} not served here")
    depth = int(m.group(2) or 8)
    shift_w, shift_h = {"420": (1, 1), "422": (1, 0), "444": (0, 0)}[m.group(1)]
    cw = (width + (1 << shift_w) - 1) >> shift_w
    ch = (height + (1 << shift_h) - 1) >> shift_h
    sizes = [width * height, cw * ch, cw * ch]
    bytes_per = 2 if depth > 8 else 1
    frames = []
    at = end + 1
    while at < len(data):
        line_end = data.index(b"\n", at)
        if not data[at:line_end].startswith(b"FRAME"):
            sys.exit(f"{path}: no FRAME at byte {at}")
        at = line_end + 1
        planes = []
        for n in sizes:
            raw = data[at:at + n * bytes_per]
            at += n * bytes_per
            if bytes_per == 2:
                planes.append([raw[i] | raw[i + 1] << 8 for i in range(0, len(raw), 2)])
            else:
                planes.append(list(raw))
        frames.append(planes)
    return depth, frames


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("expected")
    parser.add_argument("got")
    parser.add_argument("--tolerance", type=int, default=0)
    args = parser.parse_args()
    depth_e, expected = read_y4m(args.expected)
    depth_g, got = read_y4m(args.got)
    if len(expected) != len(got):
        print(f"{len(expected)} frames expected, {len(got)} got")
        return 1
    shift = depth_e - depth_g
    worst = 0
    differing = 0
    total = 0
    reported = False
    for index, (fe, fg) in enumerate(zip(expected, got)):
        for name, pe, pg in zip("Y Cb Cr".split(), fe, fg):
            if shift > 0:
                pe = [(v + (1 << (shift - 1))) >> shift for v in pe]
            diffs = [(i, a, b) for i, (a, b) in enumerate(zip(pe, pg)) if a != b]
            total += len(pe)
            differing += len(diffs)
            worst = max([worst] + [abs(a - b) for _, a, b in diffs])
            if diffs and not reported:
                print(f"frame {index} {name}: {len(diffs)} of {len(pe)} differ, first (index, expected, got): {diffs[:4]}")
        if differing and not reported:
            reported = True
    print(f"{differing} of {total} samples differ, by at most {worst} (tolerance {args.tolerance})")
    return 1 if worst > args.tolerance else 0


if __name__ == "__main__":
    sys.exit(main())
