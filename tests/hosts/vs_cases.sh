# The table of cases that the project's second VapourSynth host program
# (tests/hosts/vs_run.cpp, built for the Windows and the aarch64 hosts) runs
# kalvo.Deband through, with their expected messages; sourced by the host
# stages (tests/stages/60-vapoursynth-hosts.sh, 55-arm64.sh).
#
# vs_format FORMAT: the host program's format name as the FAMILY:BITS:SSW:SSH
# of `vs_host_check compare`.
vs_format() {
  case $1 in
    YUV420P8) echo yuv:8:1:1 ;; YUV420P10) echo yuv:10:1:1 ;; YUV420P16) echo yuv:16:1:1 ;;
    YUV444P8) echo yuv:8:0:0 ;; YUV444P16) echo yuv:16:0:0 ;; GRAY8) echo gray:8:0:0 ;;
    GRAY16) echo gray:16:0:0 ;; RGB24) echo rgb:8:0:0 ;; RGB48) echo rgb:16:0:0 ;;
  esac
}
# name|format|width|height|frames|arguments|expected error (none: frames)
vs_host_cases=(
  "8-bit 4:2:0, defaults|YUV420P8|80|48|3||"
  "8-bit 4:2:0 to 16 bits|YUV420P8|80|48|3|output_depth=16|"
  "10-bit 4:2:0 to 8 bits, ordered|YUV420P10|80|48|3|output_depth=8 dither_algo=2|"
  "16-bit 4:2:0, preset medium, y=20|YUV420P16|80|48|3|preset=medium y=20|"
  "8-bit 4:4:4, Gaussian references, dynamic grain|YUV444P8|80|48|3|random_algo_ref=2 random_param_ref=1.5 dynamic_grain=1 seed=5|"
  "16-bit 4:4:4 to 10 bits, dither 4|YUV444P16|80|48|3|output_depth=10 dither_algo=4|"
  "8-bit greyscale|GRAY8|80|48|3|grainy=100|"
  "16-bit greyscale to 12 bits, truncated|GRAY16|80|48|3|output_depth=12 dither_algo=1|"
  "8-bit RGB, preset luma|RGB24|80|48|3|preset=luma|"
  "24 frames, 4 host threads, dynamic grain|YUV420P8|160|96|24|dynamic_grain=1 --threads 4|"
  "unknown preset|YUV420P8|80|48|1|preset=sharp|kalvo: Invalid preset"
  "y 70000|YUV420P8|80|48|1|y=70000|kalvo: Argument out of range: y"
  "range 2^31|YUV420P8|80|48|1|range=2147483648|kalvo: Argument out of range: range"
  "output depth 7|YUV420P8|80|48|1|output_depth=7|kalvo: Core initialization failed, code = 3. Invalid parameter output_depth, must be between 8 and 16"
  "output depth 17|YUV420P8|80|48|1|output_depth=17|kalvo: Core initialization failed, code = 3. Invalid parameter output_depth, must be between 8 and 16"
  "8 pixels wide|YUV420P8|8|48|1||kalvo: Core initialization failed, code = 3. Invalid parameter condition: video_info.width < 16"
)
# The build without the API-4 entry runs a few of them.
vs_api3_cases=(0 1 3 7 11 14)
