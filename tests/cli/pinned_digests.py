#!/usr/bin/env python3
"""Pins the program's output: the generated sample clip debanded at a table of
settings, for every --opt and for one and several worker threads, must hash to
the digests written below. A change that alters one output byte fails here at
once; a change meant to alter the output rewrites the table (--print shows it).

Run:  pinned_digests.py --kalvo K --sample S [--print]
"""

import argparse
import hashlib
import subprocess
import sys

# (clip: colour tag, width, height, frames), program options, sha256 of the output.
CASES = [
    (("420jpeg", 203, 117, 4), [],
     "6bcad21f5c117e921383ca0840fa58a5fd99de9970557acee5858bf75c35508e"),
    (("420jpeg", 203, 117, 4), ["--dither-algo", "1"],
     "c5287bbdc7010de971238d5aaff198fb50beb931b99ee71bd6da05674c5e2ed6"),
    (("420jpeg", 203, 117, 4), ["--dither-algo", "2"],
     "52fcd79cbc28a11b220a68dd2dc27ecedbac0116221a7c1b50c0a2404dbd3722"),
    (("420jpeg", 203, 117, 4), ["--sample-mode", "1", "--no-blur-first"],
     "e44f8c175d7a9f1cc75d5ce45d89e1dabeac49c6ca0b98edec131deea3e00099"),
    (("420jpeg", 203, 117, 4), ["--no-blur-first", "--dynamic-grain", "--seed", "7"],
     "b9cb33ef67dcf8762050991c6106a3d902262dd2439bfd4ee74713b9d4a3e029"),
    (("420jpeg", 203, 117, 4), ["--output-depth", "16", "--preset", "veryhigh"],
     "095fd183e7436184ee2ef1ea7751b25e34355619352328bf9f3c91598ad8e2ea"),
    (("420p10", 97, 66, 3), ["--output-depth", "10", "--dynamic-grain"],
     "ad2c6e4db93817e2137b618813489b39099e77573e7dd2cc0a52652d55945204"),
    (("422p12", 97, 66, 3), ["--output-depth", "8"],
     "dde3c9b829a4525ca5738eeeb0c4af47f89b42a9e9e9e55cf33bfc01b03196c9"),
    (("444p16", 61, 45, 3), ["--preset", "nograin", "--dither-algo", "2", "--output-depth", "9"],
     "6ac59de80a468807f72555057a75030a9bc59256928fcac9fc13926058cd1b03"),
    (("411", 130, 40, 3), ["--keep-tv-range", "--random-algo-ref", "0", "--random-algo-grain", "0"],
     "312a2a1eae06810c884869ed6f583c620a6ee4c8485fda7a00782aed13268f34"),
    (("mono", 75, 51, 3), ["--sample-mode", "1", "--output-depth", "12", "--range", "31"],
     "300970069b7ae5f57b7c190f839bc97d9b769121de5272e1f16537a1c9fa1ae0"),
]

OPTS = ["-1", "0", "1", "2", "3"]
THREADS = ["1", "4"]


def clip(sample, tag, width, height, frames):
    r = subprocess.run([sample, "--width", str(width), "--height", str(height), "--frames", str(frames),
                        "--colour", tag, "-"], stdout=subprocess.PIPE, check=True, timeout=120)
    return r.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalvo", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--print", action="store_true", help="print the table with the digests of this build")
    args = parser.parse_args()
    clips = {}
    passed = failed = 0
    for clip_key, options, pinned in CASES:
        if clip_key not in clips:
            clips[clip_key] = clip(args.sample, *clip_key)
        digests = set()
        for opt in OPTS:
            for threads in THREADS:
                command = [args.kalvo, "--opt", opt, "--threads", threads] + options + ["-", "-"]
                r = subprocess.run(command, input=clips[clip_key], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=120)
                digest = hashlib.sha256(r.stdout).hexdigest()
                digests.add(digest)
                ok = r.returncode == 0 and (pinned is None or digest == pinned)
                if args.print:
                    continue
                if ok:
                    passed += 1
                else:
                    failed += 1
                    print("FAILED: C%s %dx%d, %s: exit %d, sha256 %s, pinned %s\n%s" %
                          (clip_key[0], clip_key[1], clip_key[2], " ".join(command[1:-2]), r.returncode, digest, pinned,
                           r.stderr.decode(errors="replace")))
        if args.print:
            print("    (%r, %r, %s)," % (clip_key, options, " | ".join(sorted(digests))))
    if not args.print:
        print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
