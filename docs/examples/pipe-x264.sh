ffmpeg -i in.mkv -f yuv4mpegpipe - | kalvo --preset medium - - | x264 --demuxer y4m -o out.264 -
