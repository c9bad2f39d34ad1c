# Debands the frames of a YUV4MPEG2 file (4:2:0, 4:2:2, 4:4:4, 4:1:1 or mono,
# 8 to 16 bits, sizes a multiple of the subsampling), read by the small reader
# below, as kalvo --preset medium does.
import os
import re
import ctypes
import vapoursynth as vs
core = vs.core

core.std.LoadPlugin(path=os.path.expanduser("~/.local/lib/libkalvo.so"))
path = "/path/to/in.y4m"


def y4m_clip(path):
    fd = os.open(path, os.O_RDONLY)
    with open(path, "rb") as f:
        fields = f.readline().split()
        if fields[0] != b"YUV4MPEG2":
            raise ValueError(path + " is not a YUV4MPEG2 file")
        info = {x[:1]: x[1:].decode() for x in fields[1:]}
        m = re.fullmatch(r"(420|422|444|411|mono)(?:jpeg|paldv|mpeg2)?p?(\d*)", info.get(b"C", "420jpeg"))
        ssw, ssh = {"420": (1, 1), "422": (1, 0), "444": (0, 0), "411": (2, 0), "mono": (0, 0)}[m[1]]
        bits = int(m[2] or 8)
        size = 2 if bits > 8 else 1
        width, height = int(info[b"W"]), int(info[b"H"])
        planes = [(width, height)] + ([] if m[1] == "mono" else 2 * [(width >> ssw, height >> ssh)])
        payload = sum(w * h * size for w, h in planes)
        end = os.fstat(fd).st_size
        offsets = []  # where each frame's samples begin
        while f.readline().startswith(b"FRAME") and f.tell() + payload <= end:
            offsets.append(f.tell())
            f.seek(payload, os.SEEK_CUR)
    fpsnum, fpsden = map(int, info.get(b"F", "25:1").split(":"))
    family = vs.GRAY if m[1] == "mono" else vs.YUV
    blank = core.std.BlankClip(width=width, height=height, length=len(offsets), fpsnum=fpsnum, fpsden=fpsden,
                               format=core.query_video_format(family, vs.INTEGER, bits, ssw, ssh))

    def load(n, f):
        frame = f.copy()
        data = os.pread(fd, payload, offsets[n])
        start = 0
        for p, (w, h) in enumerate(planes):
            pointer, stride = frame.get_write_ptr(p).value, frame.get_stride(p)
            for y in range(h):
                ctypes.memmove(pointer + y * stride, data[start:start + w * size], w * size)
                start += w * size
        return frame

    return blank.std.ModifyFrame(blank, load)


clip = core.kalvo.Deband(y4m_clip(path), preset="medium")
clip.set_output()
