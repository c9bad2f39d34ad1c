ffmpeg -i film.mkv -frames:v 1 -f yuv4mpegpipe frame.y4m
mkdir -p ~/.config/mpv/shaders
kalvo-shader --num-frames 1 frame.y4m ~/.config/mpv/shaders/kalvo.glsl
