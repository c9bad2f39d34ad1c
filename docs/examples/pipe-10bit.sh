ffmpeg -i in.mkv -f yuv4mpegpipe - | kalvo --output-depth 10 - - | x264 --demuxer y4m --output-depth 10 -o out10.264 -
