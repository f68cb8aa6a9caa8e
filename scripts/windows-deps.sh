#!/usr/bin/env bash
# Builds the libraries the Windows build links (OpenSSL's libcrypto and libssl,
# yaml-cpp, GoogleTest, libgit2 with PCRE2 and the HTTP parser) for
# x86_64-w64-mingw32, static, from Debian's own source packages; zlib is
# Debian's libz-mingw-w64-dev. Results are cached outside the work tree, one folder per
# library version, so a second run only checks that they are there.
#   scripts/windows-deps.sh            prints the prefix folder on its last line
# Environment: VINTREL_WINDOWS_CACHE (default /var/cache/vintrel-windows, or
# $XDG_CACHE_HOME/vintrel-windows when /var/cache is not writable).
set -euo pipefail
shopt -s inherit_errexit

HOST=x86_64-w64-mingw32
if [[ -n "${VINTREL_WINDOWS_CACHE:-}" ]]; then
  CACHE=$VINTREL_WINDOWS_CACHE
elif mkdir -p /var/cache/vintrel-windows 2>/dev/null && [[ -w /var/cache/vintrel-windows ]]; then
  CACHE=/var/cache/vintrel-windows
else
  CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/vintrel-windows
fi
mkdir -p "$CACHE"
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# Private apt configuration: the machine's own Debian entries turned into
# deb-src entries in a folder of our own, with a lists folder of our own, so
# the machine's package lists stay untouched.
APT_DIR=$CACHE/apt
APT_OPTS=(-o Dir::Etc::SourceParts="$APT_DIR/sources.list.d" -o Dir::Etc::SourceList=/dev/null
          -o Dir::State::Lists="$APT_DIR/lists" -o Dir::Cache="$APT_DIR/cache"
          -o Debug::NoLocking=1)

apt_prepare() {
  [[ -f "$APT_DIR/ready" && $(find "$APT_DIR/ready" -mmin -1440 2>/dev/null) ]] && return 0
  mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  local out="$APT_DIR/sources.list.d/debian-src.sources"
  : >"$out"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$out"
    echo >>"$out"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' >"$APT_DIR/sources.list.d/debian-src.list" || true
  fi
  apt-get "${APT_OPTS[@]}" update -qq >/dev/null
  touch "$APT_DIR/ready"
}

# Newest source version apt knows for a source package.
src_version() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -V | tail -1
}
# Every source version apt knows, newest first: a security update's source is
# sometimes missing on a mirror while the release's is there.
src_versions() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -Vru
}

# Downloads a source package into $CACHE/src/NAME-VERSION and prints the path
# of its upstream tarball. A missing Debian patch archive is tolerated: the
# Windows build needs only the upstream sources.
fetch_source() {
  local name=$1 version=$2 dir="$CACHE/src/$1-$2"
  mkdir -p "$dir"
  local v
  for v in "$version" $(src_versions "$name"); do
    compgen -G "$dir/*.orig.tar.*" >/dev/null && break
    (cd "$dir" && apt-get "${APT_OPTS[@]}" source --download-only -q "$name=$v" 2>&1 | grep -E '^(E|Err):' >&2 || true)
  done
  local tarball
  tarball=$(compgen -G "$dir/*.orig.tar.*" | grep -v '\.asc$' | head -1 || true)
  [[ -n "$tarball" ]] || { echo "could not fetch the source of $name $version" >&2; return 1; }
  echo "$tarball"
}

unpack() { # tarball dest
  rm -rf "$2"; mkdir -p "$2"
  tar -xf "$1" -C "$2" --strip-components=1
}

TOOLCHAIN=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/mingw-w64.cmake

build_openssl() {
  local v=$1 prefix="$CACHE/openssl-$1"
  [[ -f "$prefix/.done" ]] && { echo "$prefix"; return; }
  local work="$CACHE/work/openssl-$v"
  # A build cut short keeps its objects: make goes on where it stopped.
  if [[ ! -f "$work/configdata.pm" ]]; then
    local tarball; tarball=$(fetch_source openssl "$v")
    unpack "$tarball" "$work"
    (cd "$work" && ./Configure mingw64 --cross-compile-prefix=$HOST- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-module no-engine no-dso -static >/dev/null)
  fi
  (
    cd "$work"
    make -j"$JOBS" build_libs >/dev/null 2>&1
    make install_dev >/dev/null 2>&1
  )
  rm -rf "$work"
  touch "$prefix/.done"
  echo "$prefix"
}

build_cmake_lib() { # name version prefix-name extra-cmake-args...
  local name=$1 v=$2 pname=$3; shift 3
  local prefix="$CACHE/$pname-$v"
  [[ -f "$prefix/.done" ]] && { echo "$prefix"; return; }
  local tarball; tarball=$(fetch_source "$name" "$v")
  local work="$CACHE/work/$pname-$v"
  unpack "$tarball" "$work"
  cmake -S "$work" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$work/build" -j"$JOBS" >/dev/null
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
  touch "$prefix/.done"
  echo "$prefix"
}

# http-parser: one C file, compiled into a static library.
build_http_parser() {
  local v=$1 prefix="$CACHE/http-parser-$1"
  [[ -f "$prefix/.done" ]] && { echo "$prefix"; return; }
  local tarball; tarball=$(fetch_source http-parser "$v")
  local work="$CACHE/work/http-parser-$v"
  unpack "$tarball" "$work"
  mkdir -p "$prefix/include" "$prefix/lib"
  (cd "$work" && $HOST-gcc -O2 -DHTTP_PARSER_STRICT=0 -c http_parser.c -o http_parser.o && $HOST-ar rcs "$prefix/lib/libhttp_parser.a" http_parser.o)
  cp "$work/http_parser.h" "$prefix/include/"
  rm -rf "$work"
  touch "$prefix/.done"
  echo "$prefix"
}

# Links every file of the given library folders into one prefix, so the
# toolchain file needs one search root (lib/pkgconfig and lib/cmake are
# shared folders: merged file by file).
make_prefix() {
  local prefix=$1; shift
  rm -rf "$prefix"; mkdir -p "$prefix"
  local p
  for p in "$@"; do
    for sub in include lib share; do
      if [[ -d "$p/$sub" ]]; then cp -rs "$p/$sub" "$prefix/"; fi
    done
  done
}

apt_prepare
OPENSSL_V=$(src_version openssl); YAML_V=$(src_version yaml-cpp); GTEST_V=$(src_version googletest)
GIT2_V=$(src_version libgit2); PCRE2_V=$(src_version pcre2); HTTPP_V=$(src_version http-parser)
[[ -n "$OPENSSL_V" && -n "$YAML_V" && -n "$GTEST_V" && -n "$GIT2_V" && -n "$PCRE2_V" && -n "$HTTPP_V" ]] || { echo "no deb-src entries for the libraries" >&2; exit 1; }

# Upstream versions without the Debian revision name the cache folders.
up() { local v=${1#*:}; echo "${v%%-*}"; }
P_SSL=$(build_openssl "$OPENSSL_V")
P_YAML=$(build_cmake_lib yaml-cpp "$YAML_V" yaml-cpp -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF)
P_GTEST=$(build_cmake_lib googletest "$GTEST_V" googletest -Dgtest_disable_pthreads=OFF)

# libgit2 (project history) without network transports: Debian's source
# leaves out the bundled zlib, regex library and HTTP parser. zlib for Windows
# is Debian's libz-mingw-w64-dev (under /usr/x86_64-w64-mingw32); PCRE2 and the
# HTTP parser come from their own source packages first.
P_PCRE2=$(build_cmake_lib pcre2 "$PCRE2_V" pcre2 -DPCRE2_BUILD_TESTS=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_SUPPORT_JIT=OFF)
P_HTTPP=$(build_http_parser "$HTTPP_V")
make_prefix "$CACHE/prefix-git2-deps" "$P_PCRE2" "$P_HTTPP"
P_GIT2=$(VINTREL_WINDOWS_PREFIX="$CACHE/prefix-git2-deps" build_cmake_lib libgit2 "$GIT2_V" libgit2 \
  -DBUILD_TESTS=OFF -DBUILD_CLI=OFF -DBUILD_EXAMPLES=OFF -DBUILD_FUZZERS=OFF -DUSE_HTTPS=OFF -DUSE_WINHTTP=OFF -DUSE_SSH=OFF \
  -DUSE_NTLMCLIENT=OFF -DUSE_GSSAPI=OFF -DUSE_BUNDLED_ZLIB=OFF -DREGEX_BACKEND=pcre2 -DUSE_HTTP_PARSER=system \
  -DCMAKE_C_FLAGS=-DPCRE2_STATIC)

PREFIX=$CACHE/prefix
make_prefix "$PREFIX" "$P_SSL" "$P_YAML" "$P_GTEST" "$P_PCRE2" "$P_HTTPP" "$P_GIT2"
# The versions built, for the third-party notices of the Windows executable.
printf '%s %s\n' openssl "$OPENSSL_V" yaml-cpp "$YAML_V" libgit2 "$GIT2_V" pcre2 "$PCRE2_V" http-parser "$HTTPP_V" \
  >"$PREFIX/source-versions.txt"
echo "$PREFIX"
