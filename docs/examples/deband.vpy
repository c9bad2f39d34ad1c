import os
import vapoursynth as vs
core = vs.core

# The plug-in, where the README's install put it (kalvo.dll on Windows).
core.std.LoadPlugin(path=os.path.expanduser("~/.local/lib/libkalvo.so"))

clip = core.std.BlankClip(width=640, height=360, format=vs.YUV420P8, length=24, color=[60, 120, 140])
# clip = any 8- to 16-bit integer clip of constant format, e.g. from a source filter

# Defaults, then a preset, then explicit arguments (which override the preset).
clip = core.kalvo.Deband(clip, preset="medium/nograin", range=20, y=40, output_depth=16)
clip.set_output()
