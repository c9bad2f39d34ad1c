# The plug-in, where the README's install put it ($HOME/.local/lib): write
# your home folder in place of /home/me.
LoadPlugin("/home/me/.local/lib/libkalvo.so")
src = BlankClip(length=24, width=640, height=360, pixel_type="YV12", color_yuv=$3C788C)
# src = any planar YUV clip, e.g. from a source filter

# Defaults, then a preset, then explicit arguments (which override the preset).
kalvo(src, preset="medium/nograin", range=20, Y=40, output_depth=16)
