#!/usr/bin/env python3
"""Writes the seed corpus of the y4m fuzz target into a folder: small valid
streams of every layout the reader knows (every colour tag, 8 to 16 bits,
odd sizes, no colour tag, extensions, frame parameters), two frames each,
and a few with a last frame cut short or a damaged frame line.

    make_y4m_corpus.py FOLDER
"""
import os
import sys

TAGS = ["", "420jpeg", "420paldv", "420mpeg2", "420", "422", "444", "411", "mono",
        "420p9", "420p10", "420p12", "420p16", "422p10", "422p16", "444p12", "444p16",
        "411p10", "mono9", "mono10", "mono16"]
SIZES = [(16, 16), (5, 3), (7, 2), (1, 1)]


def shifts(tag):
    base = tag[:4] if tag.startswith("mono") else (tag[:3] or "420")
    return {"420": (1, 1), "422": (1, 0), "444": (0, 0), "411": (2, 0), "mono": None}[base]


def depth(tag):
    digits = tag[4:].lstrip("p") if tag.startswith("mono") else tag[3:].lstrip("p")
    return int(digits) if digits.isdigit() else 8


def payload(tag, w, h):
    size = 2 if depth(tag) > 8 else 1
    s = shifts(tag)
    total = w * h
    if s is not None:
        cw, ch = -(-w >> s[0]), -(-h >> s[1])
        total += 2 * cw * ch
    return total * size


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    n = 0
    for tag in TAGS:
        for w, h in SIZES:
            fields = ["W%d" % w, "H%d" % h, "F24000:1001", "Ip", "A1:1"]
            if tag:
                fields.append("C" + tag)
            if n % 3 == 0:
                fields.append("XYSCSS=" + (tag or "420jpeg").upper())
            if n % 4 == 1:
                fields.append("XCOLORRANGE=LIMITED")
            frame = payload(tag, w, h)
            body = b"FRAME\n" + bytes((i * 37) % 256 for i in range(frame))
            stream = ("YUV4MPEG2 " + " ".join(fields) + "\n").encode() + body
            stream += b"FRAME Ixyz\n" + bytes(frame)
            if n % 5 == 2:
                stream = stream[:-1]                      # the last frame cut short
            elif n % 5 == 3:
                stream += b"FRAMX\n" + bytes(frame)       # a damaged frame line
            with open(os.path.join(folder, "%03d-%s-%dx%d.y4m" % (n, tag or "none", w, h)), "wb") as f:
                f.write(stream)
            n += 1


main()
