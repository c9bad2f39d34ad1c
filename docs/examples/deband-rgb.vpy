import os
import vapoursynth as vs
core = vs.core

# An RGB clip: its R, G and B planes are debanded as Y, Cb and Cr. vspipe
# writes RGB only raw, not as y4m (pipe-rgb.sh).
core.std.LoadPlugin(path=os.path.expanduser("~/.local/lib/libkalvo.so"))

clip = core.std.BlankClip(width=640, height=360, format=vs.RGB24, length=24, color=[60, 120, 140])
# clip = any 8- to 16-bit integer RGB clip of constant format
clip = core.kalvo.Deband(clip, preset="medium")
clip.set_output()
