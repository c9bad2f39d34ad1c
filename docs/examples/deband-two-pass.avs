# The plug-in, where the README's install put it ($HOME/.local/lib): write
# your home folder in place of /home/me.
LoadPlugin("/home/me/.local/lib/libkalvo.so")
src = BlankClip(length=24, width=640, height=360, pixel_type="YV12", color_yuv=$3C788C)
# src = any planar YUV clip, e.g. from a source filter

# Two passes for a 10-bit encode: the first hands its 16-bit result to the second.
kalvo(src, preset="nograin", range=31, output_depth=16)
kalvo(range=8, Y=32, Cb=32, Cr=32, grainY=0, grainC=0, seed=7, output_depth=10)
