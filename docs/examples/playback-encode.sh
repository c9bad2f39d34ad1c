ffmpeg -i film.mkv -frames:v 1 -f yuv4mpegpipe frame.y4m
kalvo-shader --num-frames 1 --dither-algo 2 --output-depth 8 frame.y4m kalvo8.glsl
ffmpeg -init_hw_device vulkan=vk:0 -filter_hw_device vk -i film.mkv -vf "format=yuv420p,hwupload,libplacebo=dithering=none:upscaler=nearest:downscaler=none:custom_shader_path=kalvo8.glsl,hwdownload,format=yuv420p" -c:v libx264 -crf 16 -c:a copy out.mkv
