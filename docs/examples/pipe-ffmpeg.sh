ffmpeg -i in.mkv -f yuv4mpegpipe - | kalvo --preset medium - - | ffmpeg -f yuv4mpegpipe -i - -c:v libx264 out.mkv
