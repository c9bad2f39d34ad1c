vspipe deband-rgb.vpy - | ffmpeg -f rawvideo -pix_fmt gbrp -s 640x360 -r 24 -i - -c:v ffv1 out-rgb.mkv
