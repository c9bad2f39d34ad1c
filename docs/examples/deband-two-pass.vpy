import os
import vapoursynth as vs
core = vs.core

# The plug-in, where the README's install put it (kalvo.dll on Windows).
core.std.LoadPlugin(path=os.path.expanduser("~/.local/lib/libkalvo.so"))

clip = core.std.BlankClip(width=640, height=360, format=vs.YUV420P8, length=24, color=[60, 120, 140])
# clip = any 8- to 16-bit integer clip of constant format, e.g. from a source filter

# Two passes for a 10-bit encode: the first hands its 16-bit result to the second.
clip = core.kalvo.Deband(clip, preset="nograin", range=31, output_depth=16)
clip = core.kalvo.Deband(clip, range=8, y=32, cb=32, cr=32, grainy=0, grainc=0, seed=7, output_depth=10)
clip.set_output()
