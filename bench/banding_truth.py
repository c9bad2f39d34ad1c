#!/usr/bin/env python3
"""A banded picture with a known 10-bit truth, and how far an output lies from it.

  banding_truth.py make TRUTH.y4m BANDED.y4m
      writes the truth (4:2:0, 10 bits) and the same quantised to 8 bits
      (rounded to the nearest 8-bit level): three strips of
      dark and slow gradients (a ramp, a vignette, a diagonal) and one strip
      of faint texture on a ramp, 128 rows each, all with a little 10-bit
      noise, moving one sample a frame (640x512, 6 frames);
  banding_truth.py measure TRUTH.y4m OUT.y4m
      prints three figures for the luma of OUT (any depth, compared at 10
      bits) against the truth, over the rows of each strip at least 32 from
      its borders (so that no reference reaches into another strip), as the
      mean over the frames:
        banding   the RMS, in 10-bit levels, of the difference between the
                  means of OUT and of the truth over 8x8 blocks of the three
                  gradient strips: dither, grain and noise average out in a
                  block, the steps of bands do not (the 8-bit picture made
                  here measures about 0.5, its noise dithering the steps a
                  little; a noiseless ramp rounded to 8 bits, 1.15);
        psnr      PSNR-Y over the gradient strips, in dB (peak 1023);
        texture   PSNR-Y over the texture strip, in dB: lower is more texture
                  changed.
Python 3 only; a measurement takes a few seconds.
"""

import array
import math
import random
import sys

W, H, FRAMES = 640, 512, 6
STRIP = 128  # rows of a strip; strips 0 to 2 are gradients, 3 is texture
# Only the rows at least this far from a strip's border are measured: the
# references of the largest range do not reach into another strip.
MARGIN = 32


def truth_luma(x, y, frame, noise):
    """The truth at sample (x, y) of a frame, on the 10-bit scale, before rounding."""
    xs = x + frame
    strip, ys = divmod(y, STRIP)
    if strip == 0:    # a dark ramp: 8-bit levels 16 to 26 over the width
        v = 64 + 40 * xs / W
    elif strip == 1:  # a dark vignette
        r2 = ((xs - W / 2) ** 2 + (ys - STRIP / 2) ** 2) / (W / 2) ** 2
        v = 80 + 48 * r2
    elif strip == 2:  # a slow diagonal in the middle grey
        v = 300 + 28 * (xs + 2 * ys) / (W + 2 * STRIP)
    else:             # faint texture (about one 8-bit level high) on a ramp
        v = 400 + 120 * xs / W + 3 * math.sin(xs * 1.3) * math.sin(ys * 0.9) + 2 * math.sin(xs * 0.37 + ys)
    return v + noise


def make(truth_path, banded_path):
    rng = random.Random(7)
    # The noise is fixed in the picture, like texture: the same for every frame.
    noise = [rng.gauss(0, 0.6) for _ in range(W * H)]
    cw, ch = W // 2, H // 2
    with open(truth_path, "wb") as t, open(banded_path, "wb") as b:
        t.write(b"YUV4MPEG2 W%d H%d F24:1 Ip A1:1 C420p10 XYSCSS=420P10\n" % (W, H))
        b.write(b"YUV4MPEG2 W%d H%d F24:1 Ip A1:1 C420jpeg\n" % (W, H))
        for frame in range(FRAMES):
            luma = [min(1023, max(0, truth_luma(x, y, frame, noise[y * W + x])))
                    for y in range(H) for x in range(W)]
            chroma = [512 + 10 * (x + frame / 2) / cw - 4 * y / ch for y in range(ch) for x in range(cw)]
            planes = luma + chroma + [1024 - c for c in chroma]
            t.write(b"FRAME\n" + array.array("H", (round(v) for v in planes)).tobytes())
            b.write(b"FRAME\n" + bytes(min(255, round(v / 4)) for v in planes))


def read_luma(path):
    """The luma planes of a 4:2:0 stream, on the 10-bit scale."""
    data = open(path, "rb").read()
    end = data.index(b"\n")
    fields = {f[:1]: f[1:] for f in data[:end].split()[1:]}
    w, h = int(fields[b"W"]), int(fields[b"H"])
    tag = fields.get(b"C", b"420jpeg")
    depth = int(tag[4:]) if tag.startswith(b"420p") else 8
    size = 2 if depth > 8 else 1
    frame_bytes = size * (w * h + 2 * ((w + 1) // 2) * ((h + 1) // 2))
    scale = 2.0 ** (10 - depth)
    frames, pos = [], end + 1
    while pos < len(data):
        pos = data.index(b"\n", pos) + 1
        plane = data[pos:pos + w * h * size]
        if size == 2:
            samples = array.array("H")
            samples.frombytes(plane)
        else:
            samples = plane
        frames.append([v * scale for v in samples])
        pos += frame_bytes
    return w, h, frames


def measured_rows(strips):
    return [s * STRIP + r for s in strips for r in range(MARGIN, STRIP - MARGIN)]


def psnr(a, b, rows, w):
    total = n = 0
    for y in rows:
        for x in range(w):
            d = a[y * w + x] - b[y * w + x]
            total += d * d
            n += 1
    return 10 * math.log10(1023.0 ** 2 / (total / n)) if total else float("inf")


def banding(a, b, w):
    total = n = 0
    for by in (r for r in measured_rows(range(3)) if (r - MARGIN) % 8 == 0):
        for bx in range(0, w - 7, 8):
            d = sum(a[y * w + x] - b[y * w + x] for y in range(by, by + 8) for x in range(bx, bx + 8))
            total += (d / 64) ** 2
            n += 1
    return math.sqrt(total / n)


def measure(truth_path, out_path):
    w, h, truth = read_luma(truth_path)
    ow, oh, out = read_luma(out_path)
    if (ow, oh) != (w, h) or len(out) != len(truth):
        sys.exit("%s is not the size and length of %s" % (out_path, truth_path))
    gradients, texture = measured_rows(range(3)), measured_rows([3])
    figures = [(banding(o, t, w), psnr(o, t, gradients, w), psnr(o, t, texture, w))
               for o, t in zip(out, truth)]
    n = len(figures)
    print("banding %.2f  psnr %.2f dB  texture %.2f dB" %
          tuple(sum(f[i] for f in figures) / n for i in range(3)))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "measure":
        measure(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
