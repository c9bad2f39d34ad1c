#!/usr/bin/env python3
"""Writes a small banded clip as a YUV4MPEG2 stream: per plane a diagonal
gradient over the whole range of the depth, cut into steps of a few levels
with a little noise from a fixed LCG, different in every frame. Everything is
fixed by the arguments, so the clip is the same on every run.

usage: make_clip.py OUT WIDTH HEIGHT FRAMES TAG [EXTRA-HEADER-FIELD...]
TAG is 420jpeg, 420mpeg2, 422, 444, 420p10 or 444p10."""
import sys


def main():
    out, width, height, frames, tag = sys.argv[1:6]
    extra = sys.argv[6:]
    width, height, frames = int(width), int(height), int(frames)
    depth = 10 if tag.endswith("p10") else 8
    shift_w = 0 if tag.startswith("444") else 1
    shift_h = 1 if tag.startswith("420") else 0
    top = (1 << depth) - 1
    step = 3 << (depth - 8)
    state = 12345
    planes = [(width, height)] + [((width + shift_w) >> shift_w, (height + shift_h) >> shift_h)] * 2
    with open(out, "wb") as f:
        f.write(" ".join(["YUV4MPEG2", f"W{width}", f"H{height}", "F25:1", "Ip", "A1:1", f"C{tag}"] + extra).encode() + b"\n")
        for frame in range(frames):
            f.write(b"FRAME\n")
            for number, (w, h) in enumerate(planes):
                data = bytearray()
                for y in range(h):
                    for x in range(w):
                        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
                        noise = (state >> 29) - 3  # -3 .. 4
                        ramp = (x * 3 + y * 2 + frame * 5 + number * 40) * top // (3 * w + 2 * h + 50)
                        value = min(top, max(0, ramp // step * step + (noise << (depth - 8)) // 2))
                        data += bytes([value]) if depth == 8 else bytes([value & 255, value >> 8])
                f.write(data)


if __name__ == "__main__":
    main()
