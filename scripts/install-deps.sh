#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need; does nothing when all are there.
# Works as root, and through sudo otherwise.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config binutils
  # libraries the code calls
  libswscale-dev libavcodec-dev libavutil-dev libresample1-dev libx264-dev libopencore-amrnb-dev libyuv-dev
  libfaad-dev
  # tests and benchmarks: ffmpeg and ffprobe make and check streams; imagemagick reads back BMP files;
  # libswresample is a benchmark peer (libyuv, above, is one too)
  googletest libgtest-dev libgmock-dev libbenchmark-dev libjsoncpp-dev ffmpeg imagemagick
  libswresample-dev
  # faad: FAAD2's own frontend, the peer of the AAC decoder tests
  faad
  # libavformat: the peer of the conversion and packer benchmarks
  libavformat-dev
  # publishing tests: nginx with its RTMP module as the server, librtmp as the publishing session
  nginx-light libnginx-mod-rtmp librtmp-dev
  # the live-service client: libcurl for HTTP, expat for the SOAP replies, JsonCpp (above) for their
  # JSON; its tests run the stand-in live service (python3), check envelopes with xmllint and refuse
  # an untrusted certificate of openssl's s_server
  libcurl4-openssl-dev libexpat1-dev python3 libxml2-utils openssl
  # devices: virtual cameras and microphones as libavdevice lavfi graphs, V4L2 cameras through libv4l2
  # (v4l2-ctl lists a real camera's formats for the tests)
  libavdevice-dev libv4l-dev v4l-utils
  # sound: PulseAudio (the tests run their own daemon with a null sink), its tools and sox for tones
  pulseaudio pulseaudio-utils libpulse-dev sox
  # the program: pugixml for Config.xml, libsodium for the sealed credential, libcrypto for MD5
  libpugixml-dev libsodium-dev libssl-dev
  # end-to-end tests of the program under a virtual X display; gdb prints a failed run's thread stacks
  xvfb xdotool gdb
  # the scene: picture files through libpng, libjpeg-turbo and giflib; pixman is the compose benchmark's peer
  libpng-dev libjpeg62-turbo-dev libgif-dev libpixman-1-dev
  # drawing and text (cairo, pango, fontconfig, the CJK faces), the screen grab (XShm, XFixes)
  libcairo2-dev libpango1.0-dev fontconfig fonts-wqy-microhei fonts-noto-cjk libx11-dev libxext-dev libxfixes-dev
  # the window system: GTK 3 over X11; the window tests run openbox and trayer under Xvfb and read
  # the screen with xwd; ShellExecute goes through xdg-open
  libgtk-3-dev xauth x11-utils x11-apps xdg-utils openbox trayer
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
