#!/usr/bin/env python3
"""Shows the first frame of a stream in mpv on a Vulkan device, paused, in a
window of the frame's size at the top left of the X display $DISPLAY, with a
user shader, and grabs it twice: mpv's screenshot of its window (OUT.png),
which mpv renders through the same passes, and the X server's picture of
the screen once the window has settled (OUT.xwd, by xwd). mpv's dither to
the display is off, so the picture depends on the frame alone. Every wait
is bounded, and mpv is stopped when done or failing.

usage: mpv_grab.py DEVICE WIDTH HEIGHT SHADER INPUT OUT [VO]
VO is mpv's video output, gpu-next (the default) or gpu."""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

WAIT_SECONDS = 60


def request(sock, command):
    sock.sendall(json.dumps({"command": command}).encode() + b"\n")
    data = b""
    while b"\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("mpv closed its control socket")
        data += chunk
    # Events may come first; the reply is the line with an "error" field.
    for line in data.split(b"\n"):
        if line.strip():
            reply = json.loads(line)
            if "error" in reply:
                return reply
    return request(sock, ["get_property", "pid"])


def window_drawn(picture, width, height):
    """Whether an xwd picture of a screen holds anything but black in the
    window at its top left."""
    header_size, = struct.unpack(">I", picture[0:4])
    bits_per_pixel, = struct.unpack(">I", picture[44:48])
    line_bytes, = struct.unpack(">I", picture[48:52])
    colours, = struct.unpack(">I", picture[76:80])
    if bits_per_pixel % 8:
        raise RuntimeError(f"the X screen has {bits_per_pixel} bits per pixel")
    start = header_size + 12 * colours
    for row in range(height):
        line = picture[start + row * line_bytes:start + row * line_bytes + bits_per_pixel // 8 * width]
        if any(line):
            return True
    return False


def main():
    device, width, height, shader, stream, out = sys.argv[1:7]
    vo = sys.argv[7] if len(sys.argv) > 7 else "gpu-next"
    folder = tempfile.mkdtemp(prefix="kalvo-mpv-")
    ipc = os.path.join(folder, "ipc")
    mpv = subprocess.Popen(
        ["mpv", "--no-config", f"--vo={vo}", "--gpu-api=vulkan", "--gpu-context=x11vk",
         f"--vulkan-device={device}", "--pause", "--no-audio", "--really-quiet", "--no-osc",
         "--osd-level=0", "--dither-depth=no", f"--geometry={width}x{height}+0+0", "--no-border",
         "--screenshot-format=png", f"--glsl-shaders={shader}", f"--input-ipc-server={ipc}", stream],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + WAIT_SECONDS
        sock = socket.socket(socket.AF_UNIX)
        sock.settimeout(WAIT_SECONDS)
        while True:
            if mpv.poll() is not None:
                raise RuntimeError("mpv ended early: " + mpv.stderr.read().decode(errors="replace"))
            try:
                sock.connect(ipc)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise RuntimeError(f"mpv opened no control socket within {WAIT_SECONDS} s")
                time.sleep(0.1)
        # The window shows the frame once the output is configured and the
        # first frame is decoded; mpv's screenshot of its window renders it
        # through the same passes, shader included, and returns when written.
        while True:
            configured = request(sock, ["get_property", "vo-configured"]).get("data")
            shown = request(sock, ["get_property", "estimated-frame-number"]).get("data")
            if configured and shown is not None:
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"mpv showed no frame within {WAIT_SECONDS} s")
            time.sleep(0.1)
        reply = request(sock, ["screenshot-to-file", out + ".png", "window"])
        if reply.get("error") != "success":
            raise RuntimeError(f"mpv's screenshot failed: {reply}")
        # mpv shows the frame once as soon as its output is configured and
        # draws it again, after its screenshot, in the state it then keeps;
        # the two may differ by a step in a few samples. The picture taken
        # is the first that is drawn (not black) and that four more grabs,
        # a quarter of a second apart, find unchanged.
        picture = b""
        same = 0
        while same < 4:
            if time.monotonic() > deadline:
                raise RuntimeError(f"mpv's window did not settle within {WAIT_SECONDS} s")
            time.sleep(0.25)
            grabbed = subprocess.run(["xwd", "-root", "-silent"], stdout=subprocess.PIPE, check=True,
                                     timeout=WAIT_SECONDS).stdout
            if not window_drawn(grabbed, int(width), int(height)):
                continue
            same = same + 1 if grabbed == picture else 0
            picture = grabbed
        with open(out + ".xwd", "wb") as grab:
            grab.write(picture)
        try:
            request(sock, ["quit"])
        except (ConnectionError, RuntimeError):
            pass  # mpv may close the socket before it replies
        mpv.wait(timeout=WAIT_SECONDS)
        errors = mpv.stderr.read().decode(errors="replace")
        if errors.strip():
            print(errors, file=sys.stderr)
    finally:
        if mpv.poll() is None:
            mpv.kill()
            mpv.wait()
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
