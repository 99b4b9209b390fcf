#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and quiet: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates file binutils
  clang libclang-rt-14-dev llvm time procps python3
  # media stack
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libsdl2-dev libjsoncpp-dev libglew-dev librtmp-dev libmxml-dev libmfx-dev
  libpano13-dev libssl-dev openssl
  # headless OpenGL through Mesa
  libegl-dev libgl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri libgbm1
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nginx libnginx-mod-rtmp libimage-exiftool-perl mediainfo curl
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav
)

# Each library may list further packages in scripts/packages/<library>.txt
# (one name a line, # starts a comment).
here=$(cd "$(dirname "$0")" && pwd)
for list in "$here"/packages/*.txt; do
  [ -f "$list" ] || continue
  while read -r name _; do
    [ -n "$name" ] && [ "${name#\#}" = "$name" ] && PACKAGES+=("$name")
  done < "$list"
done

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages with apt-get)" >&2
  exit 1
fi

# shellcheck source=install_missing.sh
source "$here/install_missing.sh"
install_missing setup.sh "${PACKAGES[@]}"

# Debian enables and starts nginx when it is installed; the tests run their
# own instances on free loopback ports and never need the system service.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now nginx >/dev/null 2>&1 || true
fi
