#!/usr/bin/env python3
"""End-to-end tests of the kalvo program on small generated YUV4MPEG2 streams.

Run one case:  cli_end_to_end.py --kalvo K --sample S --reference R --work DIR CASE
Each case prints "N passed, N failed" and exits non-zero when a check failed.
"""

import argparse
import gzip
import os
import random
import re
import shutil
import subprocess
import sys

ARGS = None
RESULTS = {"passed": 0, "failed": 0}

# Colour tag -> (width shift, height shift, mono, depth)
FORMATS = {
    "420jpeg": (1, 1, False, 8), "420paldv": (1, 1, False, 8), "420mpeg2": (1, 1, False, 8),
    "420": (1, 1, False, 8), "422": (1, 0, False, 8), "444": (0, 0, False, 8),
    "411": (2, 0, False, 8), "mono": (0, 0, True, 8),
}
for d in range(9, 17):
    for base, (cws, chs) in (("420", (1, 1)), ("422", (1, 0)), ("444", (0, 0)), ("411", (2, 0))):
        FORMATS["%sp%d" % (base, d)] = (cws, chs, False, d)
    FORMATS["mono%d" % d] = (0, 0, True, d)


def check(condition, what):
    if condition:
        RESULTS["passed"] += 1
    else:
        RESULTS["failed"] += 1
        print("FAILED: " + what)
    return condition


# --- streams ------------------------------------------------------------------

def plane_sizes(w, h, tag):
    cws, chs, mono, _ = FORMATS[tag]
    sizes = [(w, h)]
    if not mono:
        cw = -(-w // (1 << cws))
        ch = -(-h // (1 << chs))
        sizes += [(cw, ch), (cw, ch)]
    return sizes


def payload_bytes(w, h, tag, depth=None):
    depth = FORMATS[tag][3] if depth is None else depth
    bps = 2 if depth > 8 else 1
    return sum(pw * ph for pw, ph in plane_sizes(w, h, tag)) * bps


def frame_payload(w, h, tag, seed, index):
    """Banded gradients with a little noise, different for every frame."""
    rng = random.Random(seed * 1000 + index)
    depth = FORMATS[tag][3]
    out = bytearray()
    for p, (pw, ph) in enumerate(plane_sizes(w, h, tag)):
        for y in range(ph):
            for x in range(pw):
                v = 60 + p * 30 + (x * 40) // max(pw, 1) + (y * 20) // max(ph, 1) + index
                v = (v // 4) * 4 + rng.choice((-1, 0, 0, 0, 1))
                v = max(0, min(255, v))
                if depth > 8:
                    s = (v << (depth - 8)) | rng.randrange(1 << (depth - 8))
                    out += bytes((s & 0xFF, s >> 8))
                else:
                    out.append(v)
    return bytes(out)


def make_stream(w, h, tag="420jpeg", frames=3, seed=1, fields=None, colour_field=True,
                frame_params=None):
    if fields is None:
        fields = ["W%d" % w, "H%d" % h, "F25:1", "Ip", "A1:1"]
        if colour_field:
            fields.append("C" + tag)
    data = bytearray(("YUV4MPEG2 " + " ".join(fields) + "\n").encode())
    for i in range(frames):
        line = "FRAME" + (frame_params(i) if frame_params else "")
        data += (line + "\n").encode()
        data += frame_payload(w, h, tag, seed, i)
    return bytes(data)


def parse_stream(data, w, h, tag, depth):
    """Splits a stream into its header line and (frame line, payload) pairs."""
    end = data.index(b"\n")
    header = data[:end].decode()
    pos = end + 1
    size = payload_bytes(w, h, tag, depth)
    frames = []
    while pos < len(data):
        end = data.index(b"\n", pos)
        line = data[pos:end].decode()
        frames.append((line, data[end + 1:end + 1 + size]))
        pos = end + 1 + size
    return header, frames


def work_path(name):
    return os.path.join(ARGS.work, name)


def write_file(name, data):
    path = work_path(name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def kalvo(args, stdin=None, input_bytes=None, timeout=120):
    return subprocess.run([ARGS.kalvo] + args, stdin=stdin, input=input_bytes,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def reference(w, h, tag, num_frames, params, frames_raw):
    cws, chs, mono, depth = FORMATS[tag]
    raw_in = write_file("reference_in.raw", frames_raw)
    raw_out = work_path("reference_out.raw")
    r = subprocess.run([ARGS.reference, str(w), str(h), str(cws), str(chs), str(int(mono)),
                        str(depth), str(num_frames), params or "-", raw_in, raw_out],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if r.returncode != 0:
        raise RuntimeError("reference failed: " + r.stderr.decode())
    return read_file(raw_out)


# --- cases --------------------------------------------------------------------

def case_library_match():
    """The program's output equals the library called directly per plane."""
    cases = [
        (64, 48, "420jpeg", [], ""),
        (64, 48, "420mpeg2", ["--range", "8", "--y", "40", "--grain-y", "0", "--sample-mode", "1",
                              "--no-blur-first"],
         "range=8/Y=40/grainY=0/sample_mode=1/blur_first=false"),
        (48, 32, "422p10", ["--dither-algo", "2", "--output-depth", "8"],
         "dither_algo=2/output_depth=8"),
        (40, 32, "444p16", ["--output-depth", "12", "--keep-tv-range"],
         "output_depth=12/keep_tv_range=true"),
        (40, 32, "444", ["--output-depth=16", "--cr", "0", "--grain-c", "0"],
         "output_depth=16/Cr=0/grainC=0"),
        (64, 32, "411", ["--dynamic-grain", "--seed", "-7", "--dither-algo", "1"],
         "dynamic_grain=yes/seed=-7/dither_algo=1"),
        (64, 48, "420paldv", ["--preset", "medium/nograin"], "Y=48/Cb=48/Cr=48/grainY=0/grainC=0"),
        (64, 48, "420", ["--range", "5", "--params", "range=20:grainC=10", "--preset", "high"],
         "Y=64/Cb=64/Cr=64/grainY=64/grainC=10/range=5"),
        (48, 48, "420p12", ["--random-algo-ref", "2", "--random-param-ref", "0.5",
                            "--random-algo-grain", "0", "--random-param-grain", "2"],
         "random_algo_ref=2/random_param_ref=0.5/random_algo_grain=0/random_param_grain=2"),
        (64, 48, "420jpeg", ["--opt", "0", "--grain-y", "300", "--y", "511"],
         "opt=0/grainY=300/Y=511"),
        (37, 29, "420jpeg", ["--cb", "100", "--cr", "10"], "Cb=100/Cr=10"),
        (35, 21, "422p12", ["--output-depth", "9"], "output_depth=9"),
        (66, 17, "411", [], ""),
        (33, 18, "mono", ["--grain-y", "0"], "grainY=0"),
        (32, 32, "mono16", ["--output-depth", "10"], "output_depth=10"),
    ]
    for w, h, tag, options, params in cases:
        name = "%dx%d C%s %s" % (w, h, tag, " ".join(options))
        frames = 3
        stream = make_stream(w, h, tag, frames=frames, seed=w + h)
        src = write_file("in.y4m", stream)
        out = work_path("out.y4m")
        r = kalvo(options + ["--threads", "2", src, out])
        if not check(r.returncode == 0, name + ": exit 0, got %d: %s" % (r.returncode, r.stderr)):
            continue
        check(r.stderr == b"", name + ": quiet, got %r" % r.stderr)
        out_depth = FORMATS[tag][3]
        for opt in options:
            if opt.startswith("--output-depth="):
                out_depth = int(opt.split("=")[1])
        if "--output-depth" in options:
            out_depth = int(options[options.index("--output-depth") + 1])
        _, in_frames = parse_stream(stream, w, h, tag, FORMATS[tag][3])
        expected = reference(w, h, tag, frames, params, b"".join(p for _, p in in_frames))
        header, out_frames = parse_stream(read_file(out), w, h, tag, out_depth)
        check(len(out_frames) == frames, name + ": %d frames out" % len(out_frames))
        got = b"".join(p for _, p in out_frames)
        check(got == expected, name + ": samples equal the library's (%d vs %d bytes)"
              % (len(got), len(expected)))
    # The filter does change a banded picture at the defaults.
    stream = make_stream(64, 48, "420jpeg", frames=1)
    r = kalvo(["-", "-"], input_bytes=stream)
    check(r.returncode == 0 and r.stdout != stream, "defaults change the samples")


def case_threads():
    """The output is the same byte for byte for every thread count."""
    stream = make_stream(64, 48, "420jpeg", frames=20, seed=5)
    src = write_file("in.y4m", stream)
    for options in ([], ["--dynamic-grain", "--dither-algo", "3"], ["--output-depth", "10"]):
        outputs = []
        for threads in ("1", "2", "3", "8"):
            out = work_path("out%s.y4m" % threads)
            r = kalvo(options + ["--threads", threads, src, out])
            check(r.returncode == 0, "threads %s %s: exit 0: %s" % (threads, options, r.stderr))
            outputs.append(read_file(out))
        r = kalvo(options + [src, "-"])
        outputs.append(r.stdout)
        check(all(o == outputs[0] for o in outputs),
              "identical output for 1, 2, 3, 8 threads and the default %s" % options)
        check(len(outputs[0]) > len(stream) // 2, "output is complete %s" % options)


def case_output_depth():
    """The output depth changes the colour tag and the sample size; every other field stays."""
    table = [
        # input colour field (None: absent), output depth, expected output colour field
        ("420jpeg", 8, "C420jpeg"),
        ("420paldv", 8, "C420paldv"),
        ("420mpeg2", 10, "C420p10"),
        ("420", 16, "C420p16"),
        (None, 8, None),
        (None, 12, "C420p12"),
        ("420p10", 8, "C420jpeg"),
        ("420p10", 10, "C420p10"),
        ("422", 9, "C422p9"),
        ("422p12", 8, "C422"),
        ("444p16", 14, "C444p14"),
        ("411", 10, "C411p10"),
        ("mono", 16, "Cmono16"),
        ("mono12", 8, "Cmono"),
    ]
    w, h = 32, 32
    for tag, depth, expected in table:
        fmt = tag or "420jpeg"
        fields = ["W%d" % w, "H%d" % h, "F30000:1001", "It", "A10:11"]
        if tag:
            fields.append("C" + tag)
        fields += ["XCOLORRANGE=LIMITED", "Zunknown"]
        stream = make_stream(w, h, fmt, frames=2, fields=fields)
        r = kalvo(["--output-depth", str(depth), "-", "-"], input_bytes=stream)
        name = "C%s to %d bits" % (tag, depth)
        if not check(r.returncode == 0, name + ": exit 0: %s" % r.stderr):
            continue
        header, frames = parse_stream(r.stdout, w, h, fmt, depth)
        want = fields[:]
        if tag:
            want[want.index("C" + tag)] = expected
        elif expected:
            want.append(expected)
        check(header == "YUV4MPEG2 " + " ".join(want), name + ": header %r" % header)
        check(len(frames) == 2 and all(len(p) == payload_bytes(w, h, fmt, depth) for _, p in frames),
              name + ": two frames of %d bytes" % payload_bytes(w, h, fmt, depth))
        check(len(r.stdout) == len(header) + 1 + 2 * (6 + payload_bytes(w, h, fmt, depth)),
              name + ": nothing else in the stream")
    # The XYSCSS= extension repeats the colour format and follows it.
    for depth, expected in ((8, "C420jpeg XYSCSS=420JPEG"), (12, "C420p12 XYSCSS=420P12"),
                            (10, "C420p10 XYSCSS=420P10")):
        fields = ["W%d" % w, "H%d" % h, "C420p10", "XYSCSS=420P10", "F25:1"]
        stream = make_stream(w, h, "420p10", frames=1, fields=fields)
        r = kalvo(["--output-depth", str(depth), "-", "-"], input_bytes=stream)
        header = r.stdout.split(b"\n", 1)[0].decode()
        check(r.returncode == 0 and header == "YUV4MPEG2 W32 H32 %s F25:1" % expected,
              "C420p10 XYSCSS=420P10 to %d bits: header %r" % (depth, header))


def frames_of(data, w, h, tag, depth=None):
    return parse_stream(data, w, h, tag, FORMATS[tag][3] if depth is None else depth)[1]


def case_bad_input():
    """Each bad stream gets its message and exit status, and complete frames are kept."""
    w, h = 32, 24
    good = make_stream(w, h, frames=4)
    one = payload_bytes(w, h, "420jpeg") + 6
    header_len = good.index(b"\n") + 1
    table = [
        # name, stream, exit status, message part, complete frames expected in the output
        ("not y4m", b"RIFF\x00\x00WAVEfmt " + bytes(100), 1,
         "is not a YUV4MPEG2 stream: it does not begin with \"YUV4MPEG2 \"", None),
        ("empty", b"", 1, "is empty: not a YUV4MPEG2 stream", None),
        ("signature glued", b"YUV4MPEG2W32 H24\n", 1, "is not a YUV4MPEG2 stream", None),
        ("no newline", b"YUV4MPEG2 W32 H24", 1, "ends inside its stream header", None),
        ("alpha tag", b"YUV4MPEG2 W32 H24 C444alpha\n", 1, "unsupported colour tag C444alpha", None),
        ("17 bits", b"YUV4MPEG2 W32 H24 C420p17\n", 1, "unsupported colour tag C420p17", None),
        ("no width", b"YUV4MPEG2 H24 F25:1\n", 1, "the stream header has no W field", None),
        ("no height", b"YUV4MPEG2 W32 F25:1\n", 1, "the stream header has no H field", None),
        ("bad height", b"YUV4MPEG2 W32 H-24\n", 1, "malformed H field \"H-24\"", None),
        ("zero width", b"YUV4MPEG2 W0 H24\n", 1, "malformed W field \"W0\"", None),
        ("bad rate", b"YUV4MPEG2 W32 H24 F25\n", 1, "malformed F field \"F25\"", None),
        ("bad aspect", b"YUV4MPEG2 W32 H24 A1:x\n", 1, "malformed A field \"A1:x\"", None),
        ("bad interlacing", b"YUV4MPEG2 W32 H24 Ix\n", 1, "malformed I field \"Ix\"", None),
        ("huge", b"YUV4MPEG2 W99999 H24\n", 1, "width 99999 in the stream header is larger", None),
        # Refused from the header alone, before any buffer is allocated.
        ("frame over the memory budget", b"YUV4MPEG2 W16384 H16384 C444p16\nFRAME\n", 1,
         "a frame of the 16384x16384 C444p16 stream needs 3221225728 bytes (3.0 GiB) of buffers, "
         "more than the memory budget of 2 GiB", None),
        ("largest frame", b"YUV4MPEG2 W32768 H32768 C444p16 F25:1\nFRAME\n" + bytes(100), 1,
         "a frame of the 32768x32768 C444p16 stream needs", None),
        ("narrow", make_stream(8, 24, frames=1), 3,
         "Invalid parameter condition: video_info.width < 16", None),
        ("short", make_stream(32, 15, "444", frames=1), 3,
         "Invalid parameter condition: video_info.height < 16", None),
        ("truncated samples", good[:header_len + 3 * one + 100], 1,
         "ends inside frame 3 (counting from 0): 94 of its 1152 bytes of samples arrived; "
         "the 3 complete frames before it were written", 3),
        ("truncated FRAME line", good[:header_len + 2 * one + 3], 1,
         "ends inside the FRAME line of frame 2 (counting from 0); the 2 complete frames", 2),
        ("damaged", good[:header_len + one] + b"JUNK\n" + good[header_len + one + 6:], 1,
         "frame 1 (counting from 0) of ", 1),
        ("first frame truncated", good[:header_len + 10], 1,
         "ends inside frame 0 (counting from 0): 4 of its 1152 bytes of samples arrived; "
         "the 0 complete frames before it were written", 0),
    ]
    for name, stream, status, message, kept in table:
        for via_pipe in (False, True):
            label = name + (" (pipe)" if via_pipe else " (file)")
            out = work_path("out.y4m")
            if os.path.exists(out):
                os.remove(out)
            if via_pipe:
                r = kalvo(["--num-frames", "4", "-", "-"], input_bytes=stream)
                data = r.stdout
            else:
                r = kalvo([write_file("in.y4m", stream), out])
                data = read_file(out) if os.path.exists(out) else None
            err = r.stderr.decode(errors="replace")
            check(r.returncode == status, label + ": exit %d, got %d (%s)" % (status, r.returncode, err))
            check(message in err and err.startswith("kalvo: ") and err.count("\n") == 1,
                  label + ": message %r, got %r" % (message, err))
            if kept is None:
                check(not data, label + ": no output")
            else:
                # The frames before the fault are exactly those of a run on the
                # complete frames alone.
                prefix = good[:header_len + kept * one]
                r2 = kalvo(["--num-frames", "4" if via_pipe else str(max(kept, 1)), "-", "-"],
                           input_bytes=prefix)
                check(data is not None and data == r2.stdout and len(frames_of(data, w, h, "420jpeg")) == kept,
                      label + ": the %d complete frames are written" % kept)


def case_write_error():
    """A closed pipe or a full disk gives a message and exit status 4, no hang."""
    stream = make_stream(64, 48, frames=60)
    src = write_file("in.y4m", stream)
    # The reading end is closed before kalvo starts, so its first write fails
    # whatever size kalvo gives the pipe (it widens its output pipe, and a
    # reader that closes after a while could find the whole stream there).
    read_end, write_end = os.pipe()
    os.close(read_end)
    p = subprocess.Popen([ARGS.kalvo, "--threads", "3", src, "-"], stdout=write_end,
                         stderr=subprocess.PIPE)
    os.close(write_end)
    err = p.stderr.read().decode()
    status = p.wait(timeout=120)
    check(status == 4, "closed pipe: exit 4, got %d (%s)" % (status, err))
    check("cannot write to standard output: " in err and "the reading program has closed the pipe"
          in err and re.search(r"; \d+ frames? written\n$", err), "closed pipe: message, got %r" % err)
    if os.path.exists("/dev/full"):
        r = kalvo([src, "/dev/full"])
        err = r.stderr.decode()
        check(r.returncode == 4 and "cannot write to /dev/full: " in err,
              "full disk: exit 4 and message, got %d %r" % (r.returncode, err))
    r = kalvo([src, os.path.join(ARGS.work, "no-such-dir", "out.y4m")])
    check(r.returncode == 4 and "for writing" in r.stderr.decode(),
          "output in a missing folder: exit 4, got %d %r" % (r.returncode, r.stderr))


def case_bad_options():
    """Bad options and values: a message naming the option and value, exit status 2."""
    src = write_file("in.y4m", make_stream(32, 32, frames=1))
    out = work_path("out.y4m")
    table = [
        (["--range", "40"], "value 40 for --range is out of range (0 to 31)"),
        (["--range=abc"], "invalid value \"abc\" for --range (0 to 31)"),
        (["--y", "600"], "value 600 for --y is out of range (0 to 511)"),
        (["--cb", "70000"], "value 70000 for --cb is out of range (0 to 511)"),
        (["--grain-c", "-1"], "value -1 for --grain-c is out of range (0 to 4096)"),
        (["--sample-mode", "3"], "value 3 for --sample-mode is out of range (1 to 2)"),
        (["--seed", "99999999999"], "value 99999999999 for --seed is out of range"),
        # A seed is a signed 32-bit integer: its unsigned spelling is refused,
        # and the message says which values are taken.
        (["--seed", "4294967295"],
         "value 4294967295 for --seed is out of range (-2147483648 to 2147483647)"),
        (["--seed", "2147483648"],
         "value 2147483648 for --seed is out of range (-2147483648 to 2147483647)"),
        (["--params", "seed=4294967295"], "value 4294967295 for seed is out of range "
         "(-2147483648 to 2147483647)"),
        # Numbers beyond 32 bits are refused naming them, never cut.
        (["--range", "4294967301"], "value 4294967301 for --range is out of range (0 to 31)"),
        (["--opt", "-4294967295"], "value -4294967295 for --opt is out of range (-1 to 3)"),
        (["--params", "range=4294967301"],
         "value 4294967301 for range is out of range (0 to 31)"),
        (["--threads", "4294967297"], "invalid value \"4294967297\" for --threads (1 to 256)"),
        (["--opt", "1.5"], "invalid value \"1.5\" for --opt"),
        (["--dither-algo", "0"], "value 0 for --dither-algo is out of range (1 to 4)"),
        # At every output depth, 16 (where nothing is dithered) too.
        (["--dither-algo", "77", "--output-depth", "16"],
         "value 77 for --dither-algo is out of range (1 to 4)"),
        (["--params", "output_depth=16/dither_algo=77"],
         "value 77 for dither_algo is out of range (1 to 4)"),
        (["--output-depth", "7"], "value 7 for --output-depth is out of range (8 to 16, or -1)"),
        (["--random-algo-grain", "3"], "value 3 for --random-algo-grain is out of range (0 to 2)"),
        (["--random-param-ref", "x"], "invalid value \"x\" for --random-param-ref (a real number)"),
        (["--blur-first=maybe"], "invalid value \"maybe\" for --blur-first (true or false)"),
        (["--seed", "1,range=5"], "invalid value \"1,range=5\" for --seed"),
        (["--preset", "medium/foo"], "--preset \"medium/foo\" refused: unknown preset \"foo\" (the presets: "
         "depth, low, medium, high, veryhigh, nograin, luma, chroma)"),
        # What to write instead: the value, the nearest name or all of them,
        # a preset where it belongs, a flag's word after its "=".
        (["--params", "range"], "--params \"range\" refused: \"range\" has no value (write range=N)"),
        (["--params", "foo=1"], "--params \"foo=1\" refused: unknown name \"foo\" (the names: range, "
         "Y, Cb, Cr, grainY, grainC, sample_mode, seed, blur_first, dynamic_grain, opt,"),
        (["--params", "grainz=1"], "unknown name \"grainz\" (did you mean grainY?)"),
        (["--params", "y=abc"], "--params \"y=abc\" refused: invalid value \"abc\" for y (0 to 511)"),
        (["--second-pass", "nograin"], "--second-pass \"nograin\" refused: \"nograin\" is a preset, "
         "not a NAME=VALUE pair (--preset sets the first pass only; write its pairs grainy=0/grainc=0)"),
        (["--preset", "mediun"], "--preset \"mediun\" refused: unknown preset \"mediun\" (did you mean "
         "medium?)"),
        (["--blur-first", "no"], "--blur-first takes no separate value: write --blur-first=no"),
        (["--grainy", "3"], "unknown option --grainy (did you mean --grain-y? see kalvo --help)"),
        # A value is its whole text: an empty one (an unset shell variable)
        # and white space around a number are refused, for every option and
        # inside --params and --second-pass.
        (["--range="], "invalid value \"\" for --range (0 to 31)"),
        (["--y="], "invalid value \"\" for --y (0 to 511)"),
        (["--opt="], "invalid value \"\" for --opt (-1 to 3)"),
        (["--seed="], "invalid value \"\" for --seed"),
        (["--grain-y", ""], "invalid value \"\" for --grain-y (0 to 4096)"),
        (["--random-param-ref="], "invalid value \"\" for --random-param-ref (a real number)"),
        (["--blur-first="], "invalid value \"\" for --blur-first (true or false)"),
        (["--range=\n20"], "invalid value \"\n20\" for --range (0 to 31)"),
        (["--range", "\t20"], "invalid value \"\t20\" for --range (0 to 31)"),
        (["--range", " 20"], "invalid value \" 20\" for --range (0 to 31)"),
        (["--range", "20 "], "invalid value \"20 \" for --range (0 to 31)"),
        (["--threads", " 4"], "invalid value \" 4\" for --threads (1 to 256)"),
        (["--threads="], "invalid value \"\" for --threads (1 to 256)"),
        (["--num-frames", "\n4"], "invalid value \"\n4\" for --num-frames"),
        (["--first-frame", " 1", "--num-frames", "9"], "invalid value \" 1\" for --first-frame"),
        (["--params", "range="], "--params \"range=\" refused: invalid value \"\" for range (0 to 31)"),
        (["--params", "y=4/range= 20"],
         "--params \"y=4/range= 20\" refused: invalid value \" 20\" for range (0 to 31)"),
        (["--second-pass", "range="],
         "--second-pass \"range=\" refused: invalid value \"\" for range (0 to 31)"),
        # Reals are finite and take one sign before the number and one in
        # its exponent.
        (["--random-param-ref=0x1p+-1"], "invalid value \"0x1p+-1\" for --random-param-ref"),
        (["--random-param-ref", "nan"], "invalid value \"nan\" for --random-param-ref"),
        (["--random-param-grain", "-inf"], "invalid value \"-inf\" for --random-param-grain"),
        (["--random-param-ref", " 1.5"], "invalid value \" 1.5\" for --random-param-ref"),
        (["--params", "random_param_ref=inf"],
         "--params \"random_param_ref=inf\" refused: invalid value \"inf\" for random_param_ref"),
        (["--second-pass", "random_param_grain=nan"],
         "--second-pass \"random_param_grain=nan\" refused: invalid value \"nan\" for "
         "random_param_grain"),
        (["--threads", "0"], "invalid value \"0\" for --threads (1 to 256)"),
        (["--num-frames", "x"], "invalid value \"x\" for --num-frames"),
        (["--first-frame", "-1", "--num-frames", "9"],
         "invalid value \"-1\" for --first-frame (0 to 2147483646)"),
        (["--first-frame", "x"], "invalid value \"x\" for --first-frame"),
        (["--first-frame", "3"], "--first-frame 3 needs --num-frames N with the frame count of "
         "the whole film"),
        (["--first-frame", "9", "--num-frames", "9"], "--first-frame 9 is not below --num-frames 9"),
        (["--bogus"], "unknown option --bogus"),
        (["-x"], "unknown option -x"),
        (["--range"], "option --range needs a value"),
    ]
    for options, message in table:
        r = kalvo([src, out] + options)
        err = r.stderr.decode()
        check(r.returncode == 2 and message in err and err.startswith("kalvo: ") and "(code" not in err,
              "%s: exit 2 and %r, got %d %r" % (options, message, r.returncode, err))
    for operands, message in (([], "missing INPUT and OUTPUT"), ([src], "missing OUTPUT"),
                              ([src, out, "x"], "unexpected argument \"x\""),
                              ([src, src], "INPUT and OUTPUT are the same file")):
        r = kalvo(operands)
        check(r.returncode == 2 and message in r.stderr.decode(),
              "operands %s: exit 2 and %r, got %r" % (len(operands), message, r.stderr))
    # The same file under another name is not emptied.
    before = read_file(src)
    r = kalvo([src, os.path.join(os.path.dirname(src), ".", os.path.basename(src))])
    check(r.returncode == 2 and "INPUT and OUTPUT are the same file" in r.stderr.decode() and
          read_file(src) == before, "the input under another name: exit 2, input intact, got %r"
          % r.stderr)
    # A value out of range in a parameter string is a command-line error as
    # well, named as written, whether the string's setter takes it or not.
    for text, message in (
            ("range=40", "value 40 for range is out of range (0 to 31)"),
            ("y=5/Range=40", "value 40 for Range is out of range (0 to 31)"),
            ("y=70000", "value 70000 for y is out of range (0 to 511)"),
            ("output_depth=7", "value 7 for output_depth is out of range (8 to 16, or -1)"),
            ("seed=99999999999", "value 99999999999 for seed is out of range"),
            ("opt=1/dither_algo=9", "value 9 for dither_algo is out of range (1 to 4)")):
        r = kalvo(["--params", text, src, out])
        err = r.stderr.decode()
        check(r.returncode == 2 and err.startswith("kalvo: --params \"%s\" refused: " % text) and
              message in err, "--params %s: exit 2 and %r, got %d %r"
              % (text, message, r.returncode, err))
    check(not os.path.exists(out), "no output file after refused options")


def case_frame_count():
    """The frame count comes from a file, a file on standard input, or --num-frames."""
    w, h = 32, 32
    stream = make_stream(w, h, frames=5, frame_params=lambda i: " Ip XFRAME=%d" % i if i % 2 else "")
    src = write_file("in.y4m", stream)
    options = ["--dynamic-grain", "--threads", "2"]
    from_file = kalvo(options + [src, "-"])
    check(from_file.returncode == 0 and from_file.stderr == b"", "file: exit 0, quiet")
    frames = frames_of(from_file.stdout, w, h, "420jpeg")
    check([line for line, _ in frames] == ["FRAME", "FRAME Ip XFRAME=1", "FRAME", "FRAME Ip XFRAME=3",
                                           "FRAME"], "frame parameters are kept")
    with open(src, "rb") as f:
        from_stdin_file = kalvo(options + ["-", "-"], stdin=f)
    check(from_stdin_file.stdout == from_file.stdout and from_stdin_file.stderr == b"",
          "a file on standard input is counted too")
    piped = kalvo(options + ["-", "-"], input_bytes=stream)
    err = piped.stderr.decode()
    check(piped.returncode == 0 and "the frame count of standard input cannot be read ahead; "
          "the random tables assume 1000 frames" in err, "pipe: says what it assumed, got %r" % err)
    check(len(frames_of(piped.stdout, w, h, "420jpeg")) == 5, "pipe: every frame out")
    piped_n = kalvo(options + ["--num-frames", "5", "-", "-"], input_bytes=stream)
    check(piped_n.stdout == from_file.stdout and piped_n.stderr == b"",
          "pipe with --num-frames 5 equals the file run")
    forced = kalvo(options + ["--num-frames", "1000", src, "-"])
    check(forced.stdout == piped.stdout, "--num-frames overrides the count of a file")
    # The truncated frame at the end is not counted.
    cut = write_file("cut.y4m", stream + b"FRAME\n" + bytes(10))
    r = kalvo(options + [cut, "-"])
    check(r.returncode == 1 and r.stdout == from_file.stdout,
          "a truncated last frame leaves the count at the complete frames")


def case_chunks():
    """A film debanded in chunks, each with the film's frame count and its first
    frame's index, gives the frames of the whole run byte for byte."""
    w, h = 48, 32
    film_frames = 9
    film = make_stream(w, h, frames=film_frames)
    src = write_file("film.y4m", film)
    header, frames = parse_stream(film, w, h, "420jpeg", 8)
    options = ["--dynamic-grain", "--grain-y", "40", "--grain-c", "40"]
    whole = kalvo(options + ["--threads", "3", src, "-"])
    check(whole.returncode == 0, "the whole film: exit 0, got %r" % whole.stderr)

    def chunk_stream(first, count):
        data = bytearray((header + "\n").encode())
        for line, payload in frames[first:first + count]:
            data += (line + "\n").encode() + payload
        return bytes(data)

    # Chunks of unequal lengths, as a splitter at key frames makes them; the
    # middle one arrives through a pipe.
    pieces = [(0, 4), (4, 2), (6, 3)]
    joined = bytearray()
    for n, (first, count) in enumerate(pieces):
        chunk_options = options + ["--num-frames", str(film_frames), "--first-frame", str(first),
                                   "--threads", str(1 + n)]
        if n == 1:
            r = kalvo(chunk_options + ["-", "-"], input_bytes=chunk_stream(first, count))
        else:
            r = kalvo(chunk_options + [write_file("chunk%d.y4m" % n, chunk_stream(first, count)),
                                       "-"])
        check(r.returncode == 0 and r.stderr == b"", "chunk %d: exit 0, quiet, got %r" % (n, r.stderr))
        if n == 0:
            joined += r.stdout
        else:
            joined += r.stdout[r.stdout.index(b"\n") + 1:]
    check(bytes(joined) == whole.stdout, "the chunks joined equal the whole run")
    # Without the first frame's index a later chunk gets the grain of the
    # film's first frames, so the index is what makes them match.
    r = kalvo(options + ["--num-frames", str(film_frames), write_file("late.y4m", chunk_stream(6, 3)),
                         "-"])
    tail = whole.stdout[whole.stdout.index(b"\n") + 1:]
    tail = tail[-3 * (len(frames[0][0]) + 1 + len(frames[0][1])):]
    check(r.returncode == 0 and r.stdout[r.stdout.index(b"\n") + 1:] != tail,
          "a late chunk without --first-frame differs from the film's frames")


def case_second_pass():
    """--second-pass equals the two-process pipe through a 16-bit stream byte
    for byte, for every thread count, odd sizes, every depth written and
    chunks joined; its refusals are command-line errors naming the value."""
    second = "range=8:y=32:cb=32:cr=32:seed=7"
    frames = 5
    cases = [  # width, height, colour, first pass's options, depths written
        (37, 21, "420jpeg", ["--range", "31", "--dynamic-grain"], ("8", "10", "16")),
        (64, 48, "422", ["--preset", "nograin", "--dither-algo", "2"], ("10",)),
        (50, 33, "444p10", ["--output-depth", "12"], ("12",)),
        (40, 36, "mono", ["--sample-mode", "1", "--blur-first=no"], ("8",)),
    ]
    for w, h, tag, first, depths in cases:
        src = write_file("in.y4m", make_stream(w, h, tag, frames=frames, seed=w))
        for depth in depths:
            what = "%dx%d %s %s, %s bits" % (w, h, tag, first, depth)
            own_depth = [] if "--output-depth" in first else ["--output-depth", depth]
            one = kalvo(first + ["--output-depth", "16", src, "-"])
            two = kalvo(["--num-frames", str(frames), "--output-depth", depth, "--params", second,
                         "-", "-"], input_bytes=one.stdout)
            check(one.returncode == 0 and two.returncode == 0 and two.stderr == b"",
                  "%s: the pipe runs, got %r %r" % (what, one.stderr, two.stderr))
            check(len(frames_of(two.stdout, w, h, tag, int(depth))) == frames,
                  "%s: the pipe writes every frame" % what)
            for threads in ("1", "2", "5"):
                r = kalvo(first + own_depth + ["--threads", threads, "--second-pass", second, src, "-"])
                check(r.returncode == 0 and r.stderr == b"" and r.stdout == two.stdout,
                      "%s, %s threads: equals the two-process pipe, got %r" % (what, threads, r.stderr))
    # A second pass differs from one (it is not ignored), and its output
    # depth may be named in its string instead.
    src = write_file("in.y4m", make_stream(48, 32, "420jpeg", frames=frames, seed=3))
    base = kalvo(["--output-depth", "10", "--second-pass", second, src, "-"])
    check(base.stdout != kalvo(["--output-depth", "10", src, "-"]).stdout,
          "a second pass changes the output")
    in_string = kalvo(["--second-pass", second + ":output_depth=10", src, "-"])
    check(in_string.returncode == 0 and in_string.stdout == base.stdout,
          "output_depth=10 in the second pass's string equals --output-depth 10")
    check(base.stdout.startswith(b"YUV4MPEG2 W48 H32 F25:1 Ip A1:1 C420p10\n"),
          "the header names the depth written, got %r" % base.stdout[:60])
    # From a pipe with --num-frames and with progress, the same frames.
    with open(src, "rb") as f:
        piped = kalvo(["--num-frames", str(frames), "--output-depth", "10", "--progress",
                       "--second-pass", second, "-", "-"], stdin=f)
    check(piped.stdout == base.stdout and "frame %d of %d" % (frames, frames) in piped.stderr.decode(),
          "from standard input with --progress: the same frames, progress to the last, got %r"
          % piped.stderr)

    # Chunks with a second pass and dynamic grain join to one run's bytes.
    film_frames = 7
    film = make_stream(48, 32, "420jpeg", frames=film_frames, seed=9)
    header, film_payloads = parse_stream(film, 48, 32, "420jpeg", 8)
    options = ["--dynamic-grain", "--output-depth", "10", "--second-pass",
               second + ":dynamic_grain=true"]
    whole = kalvo(options + ["--threads", "3", write_file("film.y4m", film), "-"])
    joined = bytearray()
    for n, (first_frame, count) in enumerate([(0, 3), (3, 1), (4, 3)]):
        data = bytearray((header + "\n").encode())
        for line, payload in film_payloads[first_frame:first_frame + count]:
            data += (line + "\n").encode() + payload
        r = kalvo(options + ["--num-frames", str(film_frames), "--first-frame", str(first_frame),
                             "--threads", str(n + 1), "-", "-"], input_bytes=bytes(data))
        check(r.returncode == 0, "chunk %d: exit 0, got %r" % (n, r.stderr))
        joined += r.stdout if n == 0 else r.stdout[r.stdout.index(b"\n") + 1:]
    check(whole.returncode == 0 and bytes(joined) == whole.stdout,
          "chunks with a second pass joined equal one run over the film")

    # Refusals: exit 2, naming the value, and no output file.
    out = work_path("refused.y4m")
    for options, message in (
            (["--second-pass", "range=40"],
             "--second-pass \"range=40\" refused: value 40 for range is out of range (0 to 31)"),
            (["--second-pass", "cr=9999"],
             "--second-pass \"cr=9999\" refused: value 9999 for cr is out of range (0 to 511)"),
            (["--second-pass", "bogus=1"], "--second-pass \"bogus=1\" refused: unknown name"),
            (["--second-pass", "range=8", "--second-pass", "range=4"], "--second-pass is given twice"),
            (["--output-depth", "8", "--second-pass", "output_depth=10"],
             "writes output_depth=10, but the command line asks for output depth 8")):
        r = kalvo(options + [src, out])
        err = r.stderr.decode()
        check(r.returncode == 2 and err.startswith("kalvo: ") and message in err,
              "%s: exit 2 and %r, got %d %r" % (options, message, r.returncode, err))
    check(not os.path.exists(out), "no output file after a refused second pass")
    # The header written is the input's, changed only for the depth written,
    # as in one pass: chroma siting, XYSCSS= and every other field stay. The
    # frames equal the two-process pipe's, whose header went through 16 bits,
    # where no siting is told, and so came back centred (C420jpeg).
    for tags, piped_tags in ((["C420mpeg2", "XYSCSS=420MPEG2"], ["C420jpeg", "XYSCSS=420JPEG"]),
                             (["C420paldv", "XYSCSS=420PALDV"], ["C420jpeg", "XYSCSS=420JPEG"]),
                             (["C420"], ["C420jpeg"]),
                             (["C420jpeg", "XYSCSS=420SOMETHING"], ["C420jpeg"])):
        fields = ["W48", "H32", "F25:1", "It", "A1:1"] + tags + ["XCOLORRANGE=LIMITED"]
        sited = write_file("sited.y4m", make_stream(48, 32, "420jpeg", frames=3, seed=5, fields=fields))
        what = " ".join(tags)
        for depth, written in (("8", tags), ("10", ["C420p10"] + (["XYSCSS=420P10"] if len(piped_tags) > 1 else []))):
            want = "YUV4MPEG2 " + " ".join(fields[:5] + written + fields[-1:])
            one = kalvo(["--output-depth", depth, sited, "-"])
            two = kalvo(["--output-depth", depth, "--second-pass", second, sited, "-"])
            for name, r in (("one pass", one), ("--second-pass", two)):
                header = r.stdout.split(b"\n", 1)[0].decode()
                check(r.returncode == 0 and header == want,
                      "%s at %s bits, %s: header %r, got %r" % (what, depth, name, want, header))
            first = kalvo(["--output-depth", "16", sited, "-"])
            piped = kalvo(["--num-frames", "3", "--output-depth", depth, "--params", second, "-", "-"],
                          input_bytes=first.stdout)
            check(frames_of(piped.stdout, 48, 32, "420jpeg", int(depth)) ==
                  frames_of(two.stdout, 48, 32, "420jpeg", int(depth)),
                  "%s at %s bits: --second-pass has the frames of the two-process pipe" % (what, depth))
            if depth == "8":
                header = piped.stdout.split(b"\n", 1)[0].decode()
                check(header == "YUV4MPEG2 " + " ".join(fields[:5] + piped_tags + fields[-1:]),
                      "%s: the two-process pipe's header %r" % (what, header))

    # A frame cut short: status 1, and every complete frame before it written
    # through both passes.
    stream = read_file(src)
    cut = kalvo(["--num-frames", str(frames), "--output-depth", "10", "--second-pass", second, "-", "-"],
                input_bytes=stream + b"FRAME\n" + bytes(100))
    check(cut.returncode == 1 and cut.stdout == base.stdout and "ends inside frame 5" in cut.stderr.decode(),
          "a frame cut short: status 1, the frames before it as without it, got %d %r"
          % (cut.returncode, cut.stderr))


def case_progress_and_info():
    """--progress reports on standard error; --help and --version."""
    src = write_file("in.y4m", make_stream(32, 32, frames=5))
    r = kalvo(["--progress", src, work_path("out.y4m")])
    err = r.stderr.decode()
    check(r.returncode == 0 and "kalvo: frame 5 of 5, " in err and " fps" in err,
          "--progress shows frames and speed, got %r" % err)
    r = kalvo(["--progress", "--num-frames", "5", "-", work_path("out.y4m")],
              input_bytes=read_file(src))
    check("kalvo: frame 5 of 5" in r.stderr.decode(), "--progress with --num-frames on a pipe")
    r = kalvo([src, work_path("out.y4m")])
    check(r.returncode == 0 and r.stderr == b"", "quiet when standard error is not a terminal")
    r = kalvo(["--help"])
    text = r.stdout.decode()
    check(r.returncode == 0 and text.startswith("Usage: kalvo [options] INPUT OUTPUT"), "--help")
    for option in ("--range", "--y", "--cb", "--cr", "--grain-y", "--grain-c", "--sample-mode",
                   "--seed", "--blur-first", "--no-blur-first", "--dynamic-grain", "--opt",
                   "--dither-algo", "--keep-tv-range", "--output-depth", "--random-algo-ref",
                   "--random-algo-grain", "--random-param-ref", "--random-param-grain",
                   "--preset", "--params", "--threads", "--num-frames", "--first-frame", "--progress", "--version"):
        check(option in text, "--help names " + option)
    for default in ("0 to 31, default 15", "0 to 511, default 64", "0 to 4096, default 64",
                    "1 to 4, default 3", "8 to 16, or -1, default -1", "true or false, default true"):
        check(default in text, "--help shows %r" % default)
    # Every exit status --help lists is the one the program ends with: a bad
    # parameter is a bad command line (2), not a refusal of the library (3).
    listed = re.findall(r"^  (\d) ", text.split("\nExit status:\n", 1)[-1], re.M)
    check(listed == ["0", "1", "2", "3", "4"], "--help lists exit statuses 0 to 4, got %r" % listed)
    narrow = write_file("narrow.y4m", make_stream(8, 24, frames=1))
    for status, args, data in ((0, [src, work_path("out.y4m")], None),
                               (1, ["-", work_path("out.y4m")], b"RIFF" + bytes(40)),
                               (2, ["--params", "range=99", src, work_path("out.y4m")], None),
                               (2, ["--second-pass", "y=600", src, work_path("out.y4m")], None),
                               (3, [narrow, work_path("out.y4m")], None),
                               (4, [src, work_path("no-such-folder/out.y4m")], None)):
        r = kalvo(args, input_bytes=data)
        check(r.returncode == status, "%s: exit status %d, got %d %r" % (args, status, r.returncode, r.stderr))
    # help2man makes a manual page with an entry for each of --help's, the
    # option or status its tag.
    help2man = shutil.which("help2man")
    if not help2man:
        print("help2man not found: the manual page from --help is not checked")
    else:
        tags = [re.split(r"  +", line.strip())[0] for line in text.splitlines() if re.match(r"^  \S", line)]
        man = subprocess.run([help2man, "--no-info", ARGS.kalvo], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        lines = man.stdout.decode().splitlines()
        man_tags = [re.sub(r"\\f[BIR]", "", lines[i + 1]).replace("\\-", "-")
                    for i, line in enumerate(lines[:-1]) if line == ".TP"]
        check(man.returncode == 0 and man_tags == tags,
              "help2man: an entry for each of --help's, got %r for %r (%r)" % (man_tags, tags, man.stderr))
    r = kalvo(["--version"])
    check(r.returncode == 0 and r.stdout.decode().startswith("kalvo 1."), "--version")
    # The second line names the kernel family that opt -1 runs here.
    lines = r.stdout.decode().splitlines()
    check(len(lines) == 2 and re.fullmatch(r"kernels: (AVX2|SSE4\.1|SSE2|NEON|reference)", lines[1]) is not None,
          "--version names the kernel family: %r" % lines)
    r = kalvo(["-V", "--help"])
    check(r.returncode == 0 and "kernels:" not in r.stdout.decode(), "--help with -V shows the help alone")


def case_sample_clip():
    """The README's main job: the generated sample clip goes through the program."""
    sample = work_path("sample.y4m")
    r = subprocess.run([ARGS.sample, "--frames", "3", sample], stderr=subprocess.PIPE, timeout=60)
    check(r.returncode == 0, "kalvo-make-sample: exit 0 (%s)" % r.stderr)
    data = read_file(sample)
    check(data.startswith(b"YUV4MPEG2 W640 H360 F25:1 Ip A1:1 C420jpeg\n"), "sample header")
    frames = frames_of(data, 640, 360, "420jpeg")
    check(len(frames) == 3 and all(len(p) == 640 * 360 * 3 // 2 for _, p in frames), "sample frames")
    out = work_path("sample-debanded.y4m")
    r = kalvo([sample, out])
    check(r.returncode == 0 and r.stderr == b"", "kalvo on the sample: exit 0, quiet")
    result = read_file(out)
    check(len(result) == len(data) and result != data, "debanded sample: same size, new samples")
    # --version: the same form as kalvo's first line.
    r = subprocess.run([ARGS.sample, "--version"], stdout=subprocess.PIPE, timeout=60)
    own = kalvo(["--version"]).stdout.decode().splitlines()[0]
    check(r.returncode == 0 and r.stdout.decode() == "kalvo-make-sample" + own[len("kalvo"):] + "\n",
          "kalvo-make-sample --version: %r beside %r" % (r.stdout, own))
    for tag in ("422p10", "mono", "444p16"):
        r = subprocess.run([ARGS.sample, "--width", "40", "--height", "20", "--frames", "2",
                            "--colour", tag, "-"], stdout=subprocess.PIPE, timeout=60)
        frames = frames_of(r.stdout, 40, 20, tag)
        check(r.returncode == 0 and len(frames) == 2 and
              all(len(p) == payload_bytes(40, 20, tag) for _, p in frames), "sample in C" + tag)
        k = kalvo(["-", "-"], input_bytes=r.stdout)
        check(k.returncode == 0 and len(k.stdout) == len(r.stdout), "kalvo on the C%s sample" % tag)
    # Its numbers are read as kalvo reads them: the whole text, no white space.
    for option, value in (("--width", " 40"), ("--height", "20\n"), ("--frames", ""),
                          ("--seed", "\t1")):
        r = subprocess.run([ARGS.sample, option, value, "-"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=60)
        check(r.returncode == 2 and b"invalid value" in r.stderr,
              "kalvo-make-sample %s %r: exit 2, got %d %r" % (option, value, r.returncode, r.stderr))


def case_install():
    """cmake --install puts the programs, the library, the header, kalvo.pc, the
    CMake package, the manual pages and the documentation in place, C and CMake
    projects build against them, and the target uninstall takes them away."""
    prefix = work_path("prefix")
    r = subprocess.run([ARGS.cmake, "--install", ARGS.build_dir, "--prefix", prefix],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if not check(r.returncode == 0, "cmake --install: exit 0 (%s)" % r.stderr.decode()):
        return
    try:
        installed_use(prefix)
    finally:
        uninstall(prefix)


def installed_use(prefix):
    libdir = os.path.join(prefix, ARGS.libdir)
    paths = [os.path.join(prefix, "bin", "kalvo"), os.path.join(prefix, "bin", "kalvo-make-sample"),
             os.path.join(libdir, "libkalvo.so"), os.path.join(prefix, "include", "kalvo.h"),
             os.path.join(libdir, "pkgconfig", "kalvo.pc"),
             os.path.join(libdir, "cmake", "kalvo", "kalvoConfig.cmake"),
             os.path.join(libdir, "cmake", "kalvo", "kalvoConfigVersion.cmake"),
             os.path.join(prefix, "share", "doc", "kalvo", "README.md"),
             os.path.join(prefix, "share", "doc", "kalvo", "docs", "cli.md")]
    if ARGS.man_pages:
        paths += [os.path.join(prefix, "share", "man", "man1", name + ".1.gz")
                  for name in ("kalvo", "kalvo-make-sample")]
    for path in paths:
        check(os.path.exists(path), "installed " + os.path.relpath(path, prefix))
    if ARGS.man_pages:
        # The page is the program's --help, option for option.
        page = gzip.decompress(read_file(os.path.join(prefix, "share", "man", "man1", "kalvo.1.gz"))).decode()
        options = re.findall(r"^  (?:-\w, )?(--[a-z-]+)", kalvo(["--help"]).stdout.decode(), re.M)
        missing = [o for o in options if o.replace("-", "\\-") not in page]
        check(len(options) > 10 and not missing, "kalvo.1 has every option of --help (missing: %s)" % missing)
    # The installed program finds the installed library by itself.
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    r = subprocess.run([os.path.join(prefix, "bin", "kalvo"), "--version"], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    check(r.returncode == 0 and r.stdout.startswith(b"kalvo "), "installed kalvo runs: %r" % r.stderr)
    pkg_config = shutil.which("pkg-config")
    compiler = shutil.which("cc")
    if not pkg_config or not compiler or ARGS.sanitized:
        return
    env["PKG_CONFIG_PATH"] = os.path.join(libdir, "pkgconfig")
    flags = subprocess.run([pkg_config, "--cflags", "--libs", "kalvo"], env=env,
                           stdout=subprocess.PIPE, timeout=60)
    check(flags.returncode == 0, "pkg-config knows kalvo")
    source = write_file("app.c", b"#include <kalvo.h>\nint main(void) { _kalvo_params_t p;\n"
                        b"return kalvo_params_init_defaults(&p, INTERFACE_VERSION) || p.range != 15; }\n")
    app = work_path("app")
    r = subprocess.run([compiler, source, "-o", app] + flags.stdout.decode().split(), env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if check(r.returncode == 0, "a C program builds with pkg-config's flags: %s" % r.stderr.decode()):
        env["LD_LIBRARY_PATH"] = libdir
        check(subprocess.run([app], env=env, timeout=60).returncode == 0,
              "the C program runs against the installed library")
    # A CMake project: find_package(kalvo CONFIG REQUIRED) and kalvo::kalvo.
    project = work_path("cmake-app")
    os.makedirs(project)
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.18)\nproject(app C)\n"
                "find_package(kalvo 1 CONFIG REQUIRED)\nadd_executable(app app.c)\n"
                "target_link_libraries(app PRIVATE kalvo::kalvo)\n")
    shutil.copy(source, os.path.join(project, "app.c"))
    build = os.path.join(project, "build")
    r = subprocess.run([ARGS.cmake, "-S", project, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if check(r.returncode == 0, "find_package(kalvo CONFIG REQUIRED): %s" % r.stdout.decode()[-2000:]):
        r = subprocess.run([ARGS.cmake, "--build", build], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if check(r.returncode == 0, "a CMake project links kalvo::kalvo: %s" % r.stdout.decode()[-2000:]):
            check(subprocess.run([os.path.join(build, "app")], env=env, timeout=60).returncode == 0,
                  "the CMake project's program runs against the installed library")


def uninstall(prefix):
    """The target uninstall leaves nothing of the install but empty shared folders."""
    r = subprocess.run([ARGS.cmake, "--build", ARGS.build_dir, "--target", "uninstall"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    check(r.returncode == 0, "uninstall: exit 0 (%s)" % r.stdout.decode()[-2000:])
    left = [os.path.relpath(os.path.join(d, n), prefix) for d, dirs, names in os.walk(prefix)
            for n in names + [x for x in dirs if x == "kalvo"]]
    check(not left, "uninstall leaves no file of the install: %s" % left)


CASES = {
    "install": case_install,
    "library_match": case_library_match,
    "threads": case_threads,
    "output_depth": case_output_depth,
    "bad_input": case_bad_input,
    "write_error": case_write_error,
    "bad_options": case_bad_options,
    "frame_count": case_frame_count,
    "chunks": case_chunks,
    "second_pass": case_second_pass,
    "progress_and_info": case_progress_and_info,
    "sample_clip": case_sample_clip,
}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalvo", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--build-dir", default="")
    parser.add_argument("--libdir", default="lib")
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--man-pages", action="store_true")
    parser.add_argument("case", choices=sorted(CASES))
    ARGS = parser.parse_args()
    ARGS.work = os.path.join(ARGS.work, ARGS.case)
    shutil.rmtree(ARGS.work, ignore_errors=True)
    os.makedirs(ARGS.work)
    CASES[ARGS.case]()
    print("%d passed, %d failed" % (RESULTS["passed"], RESULTS["failed"]))
    return 1 if RESULTS["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
