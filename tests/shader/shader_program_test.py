#!/usr/bin/env python3
"""kalvo-shader as a user runs it, without a Vulkan device: a table of cases,
each the arguments, the stream it reads (a file or standard input), the exit
status, and a text that standard error, or the shader, must hold.

usage: shader_program_test.py KALVO_SHADER WORK_FOLDER"""
import os
import resource
import shutil
import subprocess
import sys


def header(width=44, height=26, tag="420jpeg", frames=2):
    """A stream of `frames` grey frames."""
    head = f"YUV4MPEG2 W{width} H{height} F25:1 Ip A1:1 C{tag}\n".encode()
    chroma = {"420jpeg": 2, "444": 0, "mono": None}[tag]
    size = width * height
    if chroma == 2:
        size += 2 * ((width + 1) // 2) * ((height + 1) // 2)
    elif chroma == 0:
        size *= 3
    return head + (b"FRAME\n" + b"\x80" * size) * frames


# name, arguments (SHADER stands for the output), input bytes or None for a
# missing file, "pipe" to read standard input, exit status, text expected in
# standard error (status != 0) or in the shader (status 0).
CASES = [
    ("defaults write 16 bits", [], header(), "", 0, "const int OUTPUT_DEPTH = 16;"),
    ("ordered dither at 8 bits", ["--dither-algo", "2", "--output-depth", "8"], header(), "", 0,
     "const bool ORDERED_DITHER = true;"),
    ("the options of kalvo", ["--preset", "nograin", "--params", "y=20", "--cb", "30", "--no-blur-first"],
     header(), "", 0, "const int THRESHOLD[2] = int[2](120, 256);"),
    ("4:4:4", ["--output-depth", "8", "--dither-algo", "1"], header(tag="444"), "", 0,
     "//!TEXTURE KALVO_CHROMA\n//!SIZE 44 26\n"),
    ("a pipe with its frame count", ["--num-frames", "9"], header(), "pipe", 0, "//!HOOK CHROMA"),
    ("a pipe without its frame count", [], header(), "pipe", 2, "give --num-frames N"),
    ("error diffusion below 16 bits", ["--output-depth", "8"], header(), "", 2,
     "give --dither-algo 2 (ordered dither)"),
    ("dynamic grain", ["--dynamic-grain"], header(), "", 2, "--dynamic-grain has no shader form"),
    ("a second pass", ["--second-pass", "y=10"], header(), "", 2, "--second-pass has no shader form"),
    ("a chunk of a film", ["--num-frames", "10", "--first-frame", "2"], header(), "", 2,
     "--first-frame has no shader form"),
    ("a bad value", ["--range", "40"], header(), "", 2, "--range"),
    ("mono", [], header(tag="mono"), "", 3, "mono stream"),
    ("an odd size in 4:2:0", [], header(width=45), "", 3, "no multiple of its chroma subsampling"),
    ("too small for the library", [], header(width=8, height=8), "", 3, "video_info.width < 16"),
    ("not a stream", [], b"RIFF....", "", 1, "is not a YUV4MPEG2 stream"),
    ("a missing input", [], None, "", 1, "cannot open"),
    ("an output that cannot be written", ["--output-depth", "8", "--dither-algo", "2"], header(), "unwritable",
     4, "cannot open"),
]


def main():
    program, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # Everything written here is small: bound it.
    limit = 64 << 20
    failures = 0
    for name, args, data, how, status, text in CASES:
        stream = os.path.join(work, "in.y4m")
        if os.path.exists(stream):
            os.unlink(stream)
        if data is not None and how != "pipe":
            with open(stream, "wb") as f:
                f.write(data)
        shader = os.path.join(work, "no-such-folder" if how == "unwritable" else "", "out.glsl")
        if os.path.exists(shader):
            os.unlink(shader)
        command = [program] + args + ["-" if how == "pipe" else stream, shader]
        run = subprocess.run(command, input=data if how == "pipe" else None, capture_output=True, timeout=60,
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        error = run.stderr.decode(errors="replace")
        problems = []
        if run.returncode != status:
            problems.append(f"exit status {run.returncode}, not {status}")
        if status == 0:
            written = open(shader, encoding="ascii").read() if os.path.exists(shader) else ""
            if text not in written:
                problems.append(f"the shader does not hold {text!r}")
            if error:
                problems.append(f"standard error is not empty: {error!r}")
        else:
            if text not in error or not error.startswith("kalvo-shader: "):
                problems.append(f"standard error {error!r} does not hold {text!r}")
            if os.path.exists(shader):
                problems.append("a shader was written")
        if problems:
            failures += 1
            print(f"FAILED: {name}: {'; '.join(problems)}")
        else:
            print(f"ok: {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
