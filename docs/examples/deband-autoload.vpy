import vapoursynth as vs
core = vs.core

# No LoadPlugin: the host loaded kalvo at start-up from its plug-in folder.
# (A plug-in both autoloaded and given to LoadPlugin is refused as "already loaded".)
clip = core.std.BlankClip(width=640, height=360, format=vs.YUV420P8, length=24, color=[60, 120, 140])
clip = core.kalvo.Deband(clip, preset="medium/nograin", range=20, y=40, output_depth=16)
clip.set_output()
