#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root, and prepares
# the MinGW build of nghttp2 and the build's own Wine prefix. Idempotent: every
# step checks first and says what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_ROOT:-$ROOT/build}
step() { printf '== %s\n' "$*"; }

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  clang-16 libclang-rt-16-dev
  g++-mingw-w64-x86-64-posix
  wine wine64 xvfb xauth x11-utils imagemagick
  libboost-dev libnghttp2-dev libssl-dev
  googletest libgtest-dev libgmock-dev
  nghttp2-client nghttp2-server nginx-light wrk curl nodejs
  icoutils python3 python3-pefile python3-h2 python3-olefile wixl msitools osslsigncode
  python3-jsonschema python3-yaml python3-license-expression
  chromium dpkg-dev ca-certificates procps iproute2 openssl
)

# --- Debian packages --------------------------------------------------------
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  step "installing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  step "packages: all present"
fi

# --- nghttp2 for MinGW, from Debian's source package ------------------------
NGH_PREFIX=$BUILD/deps/nghttp2-mingw
if [ -f "$NGH_PREFIX/lib/libnghttp2.a" ]; then
  step "nghttp2 for MinGW: cached in $NGH_PREFIX"
else
  step "nghttp2 for MinGW: fetching Debian's source package"
  SRC_LIST=/etc/apt/sources.list.d/orvani-deb-src.sources
  if ! apt-get source --print-uris nghttp2 >/dev/null 2>&1; then
    # Derive a deb-src entry from the machine's own apt configuration.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$SRC_LIST"
    elif [ -f /etc/apt/sources.list ]; then
      grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' \
        > /etc/apt/sources.list.d/orvani-deb-src.list
    else
      echo "no apt source configuration found to derive a deb-src entry from" >&2; exit 1
    fi
    apt-get update -qq
  fi
  work=$BUILD/deps/nghttp2-src
  rm -rf "$work"; mkdir -p "$work"
  (cd "$work" && apt-get source -qq nghttp2 >/dev/null)
  srcdir=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'nghttp2-*' | head -n1)
  step "nghttp2 for MinGW: building $(basename "$srcdir")"
  # The prefix map keeps this folder's name out of the library (its assertions
  # name their source files), and so out of helper.exe: two clones in
  # different folders build the same bytes.
  cmake -S "$srcdir" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$NGH_PREFIX" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$work=." >/dev/null
  cmake --build "$work/build" >/dev/null
  cmake --install "$work/build" >/dev/null
  step "nghttp2 for MinGW: installed in $NGH_PREFIX"
fi

# --- Wine prefix of the build's own ----------------------------------------
"$ROOT/scripts/wine-env.sh" create
