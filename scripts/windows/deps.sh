#!/usr/bin/env bash
# Cross-builds the Windows x64 dependencies from Debian's source packages with
# mingw-w64 into one prefix, and keeps that prefix on the machine:
#
#   prefix=$(bash scripts/windows/deps.sh | tail -n1)
#
# The last line of standard output is the prefix; progress goes to standard
# error. The prefix holds include/, lib/ (static libraries, the import
# libraries of the DLLs, pkgconfig/ with .pc files for the prefix),
# lib/static-runtime/ (the toolchain's static winpthreads as libpthread.a),
# bin/ (the DLLs that stay shared, under names of our own) and versions.txt
# (what was built, from which Debian source version).
#
# Nothing of the prefix answers to a DLL name that other software uses, so
# no plug-in of an engine process is handed another's library of the same
# name. Permissively licensed libraries are static (zlib, Mini-XML, OpenSSL,
# libjpeg-turbo, libpng, libtiff, jsoncpp, SDL2, GLEW, GoogleTest) and go
# inside what links them; the LGPL libraries stay DLLs with "-qor" in their
# names (FFmpeg's build suffix: avcodec-qor-59.dll..., librtmp-qor-1.dll), and
# so does libpano13 (GPL, loaded by vertiloom at run time: pano13-qor.dll).
# Every link finds lib/static-runtime/ first, so the compiler driver's own
# -lpthread takes winpthreads statically: nothing needs the toolchain's
# runtime DLLs.
#
# Cache: ${QOR_WINDEPS_CACHE:-/var/cache/qor-windeps}/<key>/, the key made from
# this script, its patches, the toolchain's version and the versions of the
# Linux build's packages. A complete prefix is reused as it stands; a build
# that stopped half way goes on from the packages it had finished.
#
# Versions follow the Linux build: each source package is fetched at the
# version of the Debian package the Linux build installs (the candidate of the
# machine's apt lists). When the archive no longer serves that source, the
# newest served version of the same Debian release is taken, then the next
# release's; the choice is logged and recorded in versions.txt. Nothing comes
# from anywhere but the Debian archive the machine's apt sources name: a
# private apt state in the build folder holds their deb-src twins, and the
# machine's own apt configuration is left alone.
#
# Runs as root on Debian 12 (it installs the cross compiler and build tools
# with apt-get, quietly, when they are missing). Builds with every core
# (QOR_WINDEPS_JOBS: fewer); independent packages build side by side.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../install_missing.sh
source "$here/../install_missing.sh"
exec 3>&1 1>&2   # standard output carries only the prefix, on the last line

log() { echo "windows-deps: $*"; }
die() { echo "windows-deps: $*" >&2; exit 1; }

HOST=x86_64-w64-mingw32
CC_W=$HOST-gcc-posix
CXX_W=$HOST-g++-posix
JOBS=${QOR_WINDEPS_JOBS:-$(nproc)}
CACHE_ROOT=${QOR_WINDEPS_CACHE:-/var/cache/qor-windeps}

cmake_build() {  # cmake_build SRC_DIR [cmake options...]: configure, build, install
  local src=$1; shift
  cmake -S "$src" -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$P" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_PREFIX_PATH="$P" "$@"
  cmake --build build -j"$JOBS"
  cmake --install build
}

# Writes a .pc file into the prefix.
write_pc() {  # write_pc NAME VERSION LIBS [CFLAGS] [DESCRIPTION]
  cat >"$P/lib/pkgconfig/$1.pc" <<EOF
prefix=$P
exec_prefix=\${prefix}
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: ${5:-$1}
Version: $2
Libs: -L\${libdir} $3
Cflags: -I\${includedir}${4:+ $4}
EOF
}

# ---------------------------------------------------------------- recipes
# Each runs in its own build folder with its source in $SRC.

# A static-only library's .pc file: what it needs goes into Libs and
# Requires, where a consumer's plain pkg-config call (CMake's included) reads it.
pc_static() {  # pc_static NAME...
  local name f
  for name; do
    f=$P/lib/pkgconfig/$name.pc
    awk '
      /^Libs\.private:/ { libs = libs " " substr($0, index($0, ":") + 1); next }
      /^Requires\.private:/ { reqs = reqs " " substr($0, index($0, ":") + 1); next }
      { line[n++] = $0 }
      END {
        for (i = 0; i < n; i++) {
          l = line[i]
          if (l ~ /^Libs:/) l = l libs
          if (l ~ /^Requires:/) { l = l reqs; done = 1 }
          print l
        }
        if (!done && reqs != "") print "Requires:" reqs
      }' "$f" >"$f.tmp"
    mv "$f.tmp" "$(readlink -f "$f")"
  done
}

# The driver's -lpthread finds this copy before the toolchain's import
# library of libwinpthread-1.dll: every link takes the few winpthreads members
# it needs (and not its version resource, which only a whole-archive link
# would pull in).
build_runtime() {
  mkdir -p "$P/lib/static-runtime"
  cp "/usr/$HOST/lib/libwinpthread.a" "$P/lib/static-runtime/libpthread.a"
}

build_zlib() {
  cp "/usr/$HOST/include/zlib.h" "/usr/$HOST/include/zconf.h" "$P/include/"
  cp "/usr/$HOST/lib/libz.a" "$P/lib/"
  write_pc zlib "${VERSION%%+*}" "-lz" "" "zlib compression library"
}

# Mini-XML's own Windows configuration (vcnet/config.h), compiled into a
# static library; its per-thread settings through winpthreads, as on Linux.
build_mxml() {
  { sed 's/^#define inline _inline$//' "$SRC/vcnet/config.h"; echo "#define HAVE_PTHREAD_H 1"; } >config.h
  local f objs=()
  for f in attr entity file get index node private search set string; do
    $CC_W -O2 -I. -I"$SRC" -c "$SRC/mxml-$f.c" -o "mxml-$f.o"
    objs+=("mxml-$f.o")
  done
  $HOST-ar rcs libmxml.a "${objs[@]}"
  cp libmxml.a "$P/lib/"; cp "$SRC/mxml.h" "$P/include/"
  write_pc mxml "${VERSION%%-*}" "-lmxml" "" "Lightweight XML support library"
}

# libcrypto and libssl only, static: no programs, engines or loadable
# modules, and none of the algorithms TLS and the RTMP handshake leave unused.
# The folders it reads settings from are OpenSSL's own Windows defaults
# (writable by administrators only), given to make: Configure takes "C:/..."
# for a relative path and would put the build machine's prefix in front, a
# path Windows looks up on the current drive. DSO support stays: through it
# OpenSSL pins the DLL it is linked into once it is used, so the clean-up it
# registers with msvcrt's process-wide _onexit never runs after that DLL was
# unloaded.
OPENSSL_TRIM=(no-shared no-tests no-legacy no-engine no-module no-comp no-dtls no-srtp no-ssl3 no-srp
  no-psk no-gost no-idea no-mdc2 no-rc2 no-rc5 no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-camellia
  no-aria no-bf no-cast no-md4 no-rmd160 no-siphash no-ocb no-cms no-ts no-ct no-ui-console
  no-capieng no-weak-ssl-ciphers)
OPENSSL_DIRS=("OPENSSLDIR=C:/Program Files/Common Files/SSL" "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
  "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
build_openssl() {
  (cd "$SRC" && perl Configure mingw64 "${OPENSSL_TRIM[@]}" --cross-compile-prefix=$HOST- \
     --prefix="$P" --libdir=lib CC=gcc-posix CXX=g++-posix)
  make -C "$SRC" -j"$JOBS" "${OPENSSL_DIRS[@]}" build_libs
  make -C "$SRC" install_dev
  pc_static libcrypto libssl
}

# Its own GNUInstallDirs takes a relative library folder as one inside the build.
build_libjpeg_turbo() {
  cmake_build "$SRC" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DCMAKE_INSTALL_LIBDIR="$P/lib"
}

build_libpng() {
  cmake_build "$SRC" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
  pc_static libpng16
}

build_tiff() {
  cmake_build "$SRC" -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
    -Dcxx=OFF -Djbig=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Dlerc=OFF -Dlibdeflate=OFF -Djpeg=ON -Dzlib=ON
}

# The library alone, as pano13-qor.dll with libtiff, libjpeg, libpng and zlib
# inside. Debian's source drops the Windows resource file (a small one stands
# in), and the tools and the DLL copies of its install are not needed.
build_libpano13() {
  [ -f "$SRC/pano13.rc" ] || cat >"$SRC/pano13.rc" <<'RC'
#include <winver.h>
#include "version.h"
LANGUAGE 0x09, 0x01
1 VERSIONINFO
FILEVERSION PTVERSION_FILEVERSIONNUMBER
PRODUCTVERSION PTVERSION_FILEVERSIONNUMBER
FILEFLAGSMASK VS_FFI_FILEFLAGSMASK
FILEFLAGS 0
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_DLL
FILESUBTYPE VFT2_UNKNOWN
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "FileDescription", "libpano13, the Panorama Tools library"
      VALUE "FileVersion", VERSION
      VALUE "OriginalFilename", "pano13-qor.dll"
      VALUE "ProductName", "libpano13"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x0409, 0x04B0
  END
END
RC
  # shellcheck disable=SC2016  # CMake expands it
  echo 'cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL set_target_properties pano13 PROPERTIES OUTPUT_NAME pano13-qor)' \
    >rename.cmake
  cmake -S "$SRC" -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$P" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$P" -DBUILD_DLL=ON \
    -DCMAKE_PROJECT_libpano13_INCLUDE="$PWD/rename.cmake"
  cmake --build build -j"$JOBS" --target pano13
  cmake --install build --component libraries
  cmake --install build --component headers
}

build_jsoncpp() {
  cmake_build "$SRC" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF \
    -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_EXAMPLE=OFF
}

# Static, as Debian ships it; Windows threads rather than winpthreads.
build_googletest() {
  cmake_build "$SRC" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=ON
}

# Static. Audio (WASAPI, DirectSound, WinMM, disk and dummy drivers), events,
# threads and timers for the player core; windows with OpenGL contexts (WGL)
# for the sample host. No 2D renderer, OpenGL ES, Vulkan or game input.
build_sdl2() {
  cmake_build "$SRC" -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL_RENDER=OFF \
    -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_POWER=OFF -DSDL_SENSOR=OFF -DSDL_LOCALE=OFF \
    -DSDL_MISC=OFF -DSDL_OPENGL=ON -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF -DSDL_RENDER_D3D=OFF -DSDL_XINPUT=OFF \
    -DSDL_SYSTEM_ICONV=OFF
  # As on Linux, no SDL2main: a library has no main() for it to wrap, and
  # -mwindows would make every program linked with it a GUI program (a
  # program with a main() of its own defines SDL_MAIN_HANDLED).
  sed -i -e 's/-lmingw32 -mwindows -lSDL2main //g' -e 's/ *-Dmain=SDL_main//' "$P/lib/pkgconfig/sdl2.pc"
  pc_static sdl2
}

# The static libglew32.a (compiled with GLEW_STATIC), which QorReceiver links
# whole to re-export GLEW's functions.
build_glew() {
  make -C "$SRC" -j"$JOBS" SYSTEM=linux-mingw64 HOST=$HOST CC=$CC_W LD=$HOST-ld GLEW_DEST="$P" glew.lib.static
  mkdir -p "$P/include/GL"
  cp "$SRC"/include/GL/{glew.h,wglew.h,eglew.h} "$P/include/GL/"
  cp "$SRC/lib/libglew32.a" "$P/lib/"
  write_pc glew "${VERSION%%-*}" "-lglew32 -lopengl32" "-DGLEW_STATIC" "The OpenGL Extension Wrangler library"
}

# What the player and the live-stream plug-in read and decode: files, HTTP(S)
# (schannel, which checks certificates against the Windows store), HLS, FLV
# over HTTP, RTMP and RTSP; H.264, HEVC, AAC, MP3 and AC-3 in, AAC out.
# shellcheck disable=SC2054  # FFmpeg takes comma-separated lists
FFMPEG_COMPONENTS=(
  --enable-decoder=h264,hevc,aac,aac_latm,mp3,mp3float,ac3,eac3
  --enable-encoder=aac
  --enable-parser=h264,hevc,aac,aac_latm,mpegaudio,ac3
  --enable-bsf=h264_mp4toannexb,hevc_mp4toannexb,aac_adtstoasc,extract_extradata,null
  --enable-demuxer=mov,flv,live_flv,hls,mpegts,matroska,rtsp,sdp,rtp,h264,hevc,aac,mp3,ac3,eac3
  --enable-protocol=file,pipe,data,tcp,udp,tls,http,https,httpproxy,hls,crypto,rtmp,rtmps,rtmpt,rtp
)
# LGPL, so shared, as avcodec-qor-59.dll and so on (zlib inside). The .pc
# files under FFmpeg's own names point at the suffixed ones.
build_ffmpeg() {
  "$SRC/configure" --prefix="$P" --enable-cross-compile --target-os=mingw32 --arch=x86_64 \
    --cross-prefix=$HOST- --cc=$CC_W --cxx=$CXX_W --pkg-config=pkg-config \
    --enable-shared --disable-static --build-suffix=-qor --disable-programs --disable-doc --disable-debug \
    --disable-avdevice --disable-avfilter --disable-postproc \
    --extra-cflags="-I$P/include" --extra-ldflags="-L$P/lib/static-runtime -L$P/lib" \
    --disable-autodetect --enable-w32threads --enable-zlib --enable-schannel \
    --disable-everything "${FFMPEG_COMPONENTS[@]}"
  make -j"$JOBS"
  make install
  local lib version
  for lib in libavformat libavcodec libavutil libswscale libswresample; do
    version=$(sed -n 's/^Version: *//p' "$P/lib/pkgconfig/$lib-qor.pc")
    printf 'Name: %s\nDescription: %s, built with the suffix -qor\nVersion: %s\nRequires: %s-qor = %s\n' \
      "$lib" "$lib" "$version" "$lib" "$version" >"$P/lib/pkgconfig/$lib.pc"
  done
}

# LGPL, so shared: librtmp-qor-1.dll, with OpenSSL (static, for the handshake
# digests, RTMPE and RTMPS, as Debian's build does with GnuTLS) and zlib
# inside; it exports librtmp's own names only. Its OpenSSL code predates
# OpenSSL 1.1 (patch).
build_rtmpdump() {
  patch -d "$SRC" -p1 <"$here/patches/librtmp-openssl3.patch"
  local args=(SYS=mingw CRYPTO=OPENSSL "CROSS_COMPILE=$HOST-" "CC=$CC_W" SHARED=yes prefix="$P" SO_mingw=-qor-1.dll
    XCFLAGS="-I$P/include" XLDFLAGS="-L$P/lib/static-runtime -L$P/lib -Wl,--exclude-libs,ALL"
    LIB_OPENSSL="-lssl -lcrypto -lz -lws2_32 -lgdi32 -lcrypt32")
  make -C "$SRC/librtmp" -j"$JOBS" "${args[@]}" librtmp-qor-1.dll
  mkdir -p "$P/include/librtmp"
  cp "$SRC"/librtmp/{rtmp.h,amf.h,http.h,log.h} "$P/include/librtmp/"
  cp "$SRC/librtmp/librtmp-qor-1.dll" "$P/bin/"
  cp "$SRC/librtmp/librtmp.dll.a" "$P/lib/"
  write_pc librtmp "${VERSION%%+*}" "-lrtmp" "" "RTMP client library (librtmp-qor-1.dll)"
}

# The Media SDK API headers of Debian's libmfx-dev (the same headers on both
# systems) and no library: on Windows qordecode loads the Media SDK runtime
# itself (platform/windows/mfx_runtime.cpp), so no dispatcher is linked.
build_intel_mediasdk_headers() {
  (cd "$DOWNLOADS" && apt_get download -qq "libmfx-dev=$VERSION" >/dev/null)
  rm -rf mfx-deb
  dpkg-deb -x "$DOWNLOADS/libmfx-dev_${VERSION#*:}_amd64.deb" mfx-deb
  mkdir -p "$P/include/mfx"; cp mfx-deb/usr/include/mfx/*.h "$P/include/mfx/"
  write_pc libmfx "${VERSION%%-*}" "" "-I\${includedir}/mfx" "Intel Media SDK API headers (no dispatcher)"
}


# ---------------------------------------------------------------- one recipe
# The driver runs each recipe as "deps.sh --recipe NAME" in the recipe's build
# folder, so that any failing command stops it (errexit does not reach into
# functions called from a condition).
if [ "${1:-}" = --recipe ]; then
  P=$WD_PREFIX SRC=${WD_SRC:-} VERSION=${WD_VERSION:-} TOOLCHAIN_FILE=$WD_TOOLCHAIN DOWNLOADS=$WD_DOWNLOADS
  export PKG_CONFIG_LIBDIR=$P/lib/pkgconfig PKG_CONFIG_PATH=
  unset PKG_CONFIG_SYSROOT_DIR
  fn=build_${2//[-.]/_}
  "$fn"
  exit 0
fi

# ---------------------------------------------------------------- packages
TOOL_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools libz-mingw-w64-dev
  dpkg-dev ca-certificates xz-utils bzip2 patch perl make cmake ninja-build nasm pkg-config
)

# Source package, and the Debian package of the Linux build whose version it
# follows. The order is the order in which a Windows port needs them.
SOURCES=(
  "mxml libmxml-dev"
  "openssl libssl-dev"
  "libjpeg-turbo libjpeg62-turbo-dev"
  "libpng1.6 libpng-dev"
  "tiff libtiff6"
  "libpano13 libpano13-dev"
  "libjsoncpp libjsoncpp-dev"
  "googletest googletest"
  "libsdl2 libsdl2-dev"
  "glew libglew-dev"
  "ffmpeg libavcodec-dev"
  "rtmpdump librtmp-dev"
)

# ---------------------------------------------------------------- key
install_missing windows-deps "${TOOL_PACKAGES[@]}"

# The candidate version of each binary package (what the Linux build
# installs), and the version of the source package that built it: one apt
# call each for all of them, so that a cached run stays quick.
declare -A CAND WANT
read_candidates() {
  local name ver
  while read -r name ver; do CAND[$name]=$ver; done < <(apt-cache policy "$@" 2>/dev/null \
    | awk '/^[^ ].*:$/ {sub(/:$/, ""); p=$0} /^  Candidate:/ && $2 != "(none)" {print p, $2}')
}
bins=(libmfx-dev)  # the Media SDK headers come from the binary package
for entry in "${SOURCES[@]}"; do read -r _ bin <<<"$entry"; bins+=("$bin"); done
read_candidates "${bins[@]}"
if [ "${#CAND[@]}" -lt "${#bins[@]}" ]; then
  apt_get update -qq >/dev/null
  read_candidates "${bins[@]}"
fi
declare -A SOURCE_VERSION
while read -r bin ver; do SOURCE_VERSION[$bin]=$ver; done < <(
  for bin in "${bins[@]}"; do [ -n "${CAND[$bin]:-}" ] && echo "$bin=${CAND[$bin]}"; done \
    | xargs apt-cache show --no-all-versions 2>/dev/null \
    | awk '/^Package:/ {p=$2} /^Source: .*\(.*\)$/ {v=$3; gsub(/[()]/, "", v); print p, v}')
versions_text=""
for entry in "${SOURCES[@]}"; do
  read -r src bin <<<"$entry"
  [ -n "${CAND[$bin]:-}" ] || die "no candidate version of $bin in the apt lists"
  WANT[$src]=${SOURCE_VERSION[$bin]:-${CAND[$bin]}}
  versions_text+="$src ${WANT[$src]}"$'\n'
done
[ -n "${CAND[libmfx-dev]:-}" ] || die "no candidate version of libmfx-dev in the apt lists"
mfx_version=${CAND[libmfx-dev]}
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
toolchain_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
versions_text+="libz-mingw-w64-dev $zlib_version"$'\n'"g++-mingw-w64-x86-64-posix $toolchain_version"$'\n'

key=$( { cat "$here/deps.sh"; find "$here/patches" -type f | LC_ALL=C sort | xargs cat; echo "$versions_text"; } \
       | sha256sum | cut -c1-16)
P=$CACHE_ROOT/$key
mkdir -p "$CACHE_ROOT"
exec 9>"$CACHE_ROOT/$key.lock"
flock 9   # one build of a key at a time; a second caller waits, then reuses it

if [ -f "$P/.complete" ]; then
  log "cached: $P"
  echo "$P" >&3
  exit 0
fi

# ---------------------------------------------------------------- sources
WORK=$CACHE_ROOT/work-$key
DOWNLOADS=$CACHE_ROOT/downloads
APT_STATE=$WORK/apt
mkdir -p "$P/bin" "$P/lib/pkgconfig" "$P/include" "$P/.stamps" "$WORK/logs" "$WORK/src" "$DOWNLOADS"
start_all=$SECONDS
log "building $P (${JOBS} cores); logs in $WORK/logs"

# deb-src twins of the machine's Debian entries: "same" for its own release,
# "next" with bookworm's suites renamed to the next release's. The deb822
# files are taken when there are any, else the one-line lists: a source named
# in both forms (as debootstrap leaves it) makes apt refuse the lists.
write_src_lists() {
  local dir=$1 rename=$2 f
  rm -rf "$dir/parts"; mkdir -p "$dir/parts" "$dir/lists/partial"
  for f in /etc/apt/sources.list.d/*.sources; do
    if [ -f "$f" ] && grep -q '^URIs:.*/debian' "$f"; then
      sed -e 's/^Types:.*/Types: deb-src/' -e "$rename" "$f" >"$dir/parts/$(basename "$f")"
    fi
  done
  [ -z "$(ls -A "$dir/parts")" ] || return 0
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    grep -E '^deb[[:space:]].*/debian(-security)?/?[[:space:]]' "$f" | sed -e 's/^deb[[:space:]]/deb-src /' -e "$rename" \
      >>"$dir/parts/legacy.list" || true
  done
}
apt_state() {  # apt_state same|next apt-get|apt-cache ARGS...
  local dir=$APT_STATE/$1 tool=$2; shift 2
  [ "$tool" = apt-get ] && tool=apt_get
  "$tool" -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/parts" \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    -o APT::Sandbox::User=root "$@"
}
declare -A LISTS_READY
ensure_lists() {
  [ -n "${LISTS_READY[$1]:-}" ] && return 0
  if [ "$1" = same ]; then write_src_lists "$APT_STATE/same" ""
  else write_src_lists "$APT_STATE/next" 's/bookworm/trixie/g'; fi
  local err
  if ! err=$(apt_state "$1" apt-get update -qq 2>&1 >/dev/null); then
    [ "$1" = next ] || die "apt-get update of the deb-src lists failed: $err"
    log "apt-get update of the next release's deb-src lists failed: $err"
  fi
  LISTS_READY[$1]=1
}
# Versions of a source package in one apt state, newest first.
listed_versions() {
  local v sorted=() i
  while read -r v; do
    [ -n "$v" ] || continue
    for ((i = 0; i < ${#sorted[@]}; i++)); do
      dpkg --compare-versions "$v" gt "${sorted[i]}" && break
    done
    sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
  done < <(apt_state "$1" apt-cache showsrc "$2" 2>/dev/null \
             | awk -v s="$2" '/^Package: /{p=$2} /^Version: / && p==s {print $2}' | sort -u)
  printf '%s\n' "${sorted[@]}"
}

declare -A GOT
# Downloads and unpacks one source package (Debian's patches applied) into
# $WORK/src/<name>; records the version taken in GOT.
fetch_source() {
  local src=$1 want=$2 state v dsc
  for state in same next; do
    ensure_lists "$state"
    for v in $([ "$state" = same ] && echo "$want") $(listed_versions "$state" "$src"); do
      if (cd "$DOWNLOADS" && apt_state "$state" apt-get source -qq --download-only "$src=$v" >/dev/null 2>&1); then
        dsc=$DOWNLOADS/${src}_${v#*:}.dsc
        rm -rf "$WORK/src/$src"
        dpkg-source --no-check -x "$dsc" "$WORK/src/$src" >/dev/null
        GOT[$src]=$v
        [ "$v" = "$want" ] || log "$src $want is not served by the archive; took $v"
        return 0
      fi
    done
  done
  return 1
}

# ---------------------------------------------------------------- toolchain
TOOLCHAIN_FILE=$WORK/toolchain.cmake
cat >"$TOOLCHAIN_FILE" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER $CC_W)
set(CMAKE_CXX_COMPILER $CXX_W)
set(CMAKE_RC_COMPILER $HOST-windres)
set(CMAKE_FIND_ROOT_PATH $P /usr/$HOST)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L$P/lib/static-runtime -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L$P/lib/static-runtime -static-libgcc -static-libstdc++")
EOF

# ---------------------------------------------------------------- driver
export WD_PREFIX=$P WD_TOOLCHAIN=$TOOLCHAIN_FILE WD_DOWNLOADS=$DOWNLOADS
# step NAME [SOURCE [VERSION]]: runs recipe NAME once per prefix, in its own
# build folder, logging to logs/NAME.log.
step() {
  local name=$1 src=${2:-} version=${3:-} t=$SECONDS rc=0
  [ -f "$P/.stamps/$name" ] && return 0
  [ -n "$src" ] && version=${version:-${GOT[$src]}}
  rm -rf "$WORK/build/$name"; mkdir -p "$WORK/build/$name"
  (cd "$WORK/build/$name" && WD_SRC=${src:+$WORK/src/$src} WD_VERSION=$version \
     bash "$here/deps.sh" --recipe "$name") >"$WORK/logs/$name.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    log "$name failed; the end of $WORK/logs/$name.log:"
    tail -n 40 "$WORK/logs/$name.log" >&2
    return 1
  fi
  echo "$name ${version}" >>"$P/versions.txt"
  touch "$P/.stamps/$name"
  log "$name ready ($((SECONDS - t)) s)"
}

# Sources first, so a missing one stops the build before any compiling. The
# downloads folder is shared by every key: one fetcher at a time.
exec 8>"$CACHE_ROOT/downloads.lock"
flock 8
for entry in "${SOURCES[@]}"; do
  read -r src _ <<<"$entry"
  fetch_source "$src" "${WANT[$src]}" || die "no version of the source package $src is served by the archive"
done
flock -u 8
log "sources ready ($((SECONDS - start_all)) s)"

step runtime "" "$toolchain_version"
step zlib "" "$zlib_version"
# Three lanes, each in the order a port needs its packages; FFmpeg, the
# longest, has one to itself.
(step mxml mxml && step openssl openssl && step rtmpdump rtmpdump) & lane1=$!
(step libjpeg-turbo libjpeg-turbo && step libpng libpng1.6 && step tiff tiff && step libpano13 libpano13 \
  && step jsoncpp libjsoncpp && step googletest googletest && step sdl2 libsdl2 && step glew glew) & lane2=$!
(step ffmpeg ffmpeg && step intel-mediasdk-headers "" "$mfx_version") & lane3=$!
failed=0
for pid in $lane1 $lane2 $lane3; do wait "$pid" || failed=1; done
[ "$failed" -eq 0 ] || die "the build stopped; a second run goes on from the packages that finished"

# Trim: programs and documentation; strip the DLLs.
rm -rf "$P/share" "$P/ssl" "$P/bin"/*.exe "$P/bin"/*-config "$P/bin"/*.lib "$P/lib"/*.def
$HOST-strip --strip-unneeded "$P"/bin/*.dll
# .pc files written by the packages name the prefix already; check none
# points into the build folders.
if grep -l "$WORK" "$P"/lib/pkgconfig/*.pc 2>/dev/null; then die "a .pc file names the build folder"; fi

touch "$P/.complete"
rm -rf "$WORK"
log "done in $((SECONDS - start_all)) s: $P ($(du -sh "$P" | cut -f1))"
echo "$P" >&3
