#!/usr/bin/env bash
# The static libraries that flowmeters-export links in the ARMv6 armhf build
# (cmake/armhf.cmake: Debian's armel cross compiler, -march=armv6kz, linked static), built
# once and kept in the cache; prints the prefix, to be given as FLOWMETERS_ARMV6_LIBS. It
# holds include/, lib/*.a and lib/pkgconfig/*.pc whose Libs name every archive a static
# link needs.
#  - libmosquitto from Debian's source package mosquitto (Debian's patches applied), with
#    TLS: libmosquitto-dev ships no static archive.
#  - libmicrohttpd from Debian's source package libmicrohttpd, without HTTPS: Debian's
#    libmicrohttpd.a calls GnuTLS, whose static link needs p11-kit, which Debian ships
#    only shared.
#  - OpenSSL's libssl.a and libcrypto.a from Debian's libssl-dev:armel, SQLite's
#    libsqlite3.a from libsqlite3-dev:armel and zlib's libz.a from zlib1g-dev:armel,
#    unpacked here and not installed: armel's multiarch packages often lag the build
#    machine's, and dpkg installs a multiarch library only at the very version of the
#    native one.
# The cache (tests/cache.sh): ${XDG_CACHE_HOME:-$HOME/.cache}/flowmeters/armv6-libs/KEY,
# keyed by a hash of this script, the compiler's version and the versions of the five
# Debian packages.
#
# usage: cmake/armv6-libs.sh        (build messages go to standard error)
# needs: gcc-arm-linux-gnueabi cmake make dpkg-dev, armel as a dpkg architecture
#        (dpkg --add-architecture armel) and deb-src lines in apt's sources, for
#        apt-get download and apt-get source
set -euo pipefail
say() { echo "armv6 libs: $*" >&2; }
triple=arm-linux-gnueabi
# As cmake/armhf.cmake: a 64-bit time_t in the libraries too, so that the companion's
# code and theirs agree on it. (Debian 12's armel OpenSSL, taken as built, keeps 32 bits
# inside itself; nothing of it that libmosquitto calls passes a time_t.)
flags="-march=armv6kz -mfpu=vfp -mfloat-abi=softfp -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
command -v "$triple-gcc" >/dev/null || { say "$triple-gcc is missing (gcc-arm-linux-gnueabi)"; exit 1; }
# What apt would fetch now: the names carry the versions.
wanted=$( { apt-get source --print-uris mosquitto libmicrohttpd &&
  apt-get download --print-uris libssl-dev:armel libsqlite3-dev:armel zlib1g-dev:armel; } 2>/dev/null |
  awk '$2 ~ /\.(dsc|deb)$/ { print $2 }')
[ "$(wc -l <<<"$wanted")" = 5 ] || {
  say "apt knows no source of mosquitto or libmicrohttpd, or no libssl-dev, libsqlite3-dev or zlib1g-dev of armel (deb-src lines; dpkg --add-architecture armel; apt-get update)"
  exit 1
}
key=$( { cat "$0"; "$triple-gcc" --version | head -1; echo "$wanted"; } | sha256sum | cut -c1-16)
. "$(dirname "$0")/../tests/cache.sh"
cache_open armv6-libs "$key" "" lib/libmosquitto.a lib/libmicrohttpd.a lib/libssl.a lib/libcrypto.a lib/libsqlite3.a lib/libz.a
prefix=$scratch/entry
began=$(date +%s)
say "building $key in $scratch: $(tr '\n' ' ' <<<"$wanted")"
cd "$scratch"
# The builds' own output goes to a log, shown when one fails.
log=$scratch/build.log
quiet() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; say "failed: $*"; exit 1; }; }
# Debian's hardening flags, as the package's own code has them.
cflags="$flags $(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=armhf dpkg-buildflags --get CPPFLAGS) $(
  DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_HOST_ARCH=armhf dpkg-buildflags --get CFLAGS)"
# As root apt hands downloads to its own user, which cannot write here.
apt=(apt-get -q -o APT::Sandbox::User="$(id -un)")

quiet "${apt[@]}" download libssl-dev:armel
dpkg-deb -x libssl-dev_*_armel.deb ssl
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
cp -r ssl/usr/include/openssl "$prefix/include/"
cp ssl/usr/include/$triple/openssl/*.h "$prefix/include/openssl/"
cp ssl/usr/lib/$triple/libssl.a ssl/usr/lib/$triple/libcrypto.a "$prefix/lib/"
quiet "${apt[@]}" download libsqlite3-dev:armel zlib1g-dev:armel
dpkg-deb -x libsqlite3-dev_*_armel.deb sqlite
dpkg-deb -x zlib1g-dev_*_armel.deb zlib
cp sqlite/usr/include/sqlite3.h sqlite/usr/include/sqlite3ext.h zlib/usr/include/zlib.h "$prefix/include/"
cp zlib/usr/include/zconf.h "$prefix/include/" 2>/dev/null || cp zlib/usr/include/$triple/zconf.h "$prefix/include/"
cp sqlite/usr/lib/$triple/libsqlite3.a zlib/usr/lib/$triple/libz.a "$prefix/lib/"

quiet "${apt[@]}" source mosquitto libmicrohttpd
quiet cmake -S mosquitto-*/ -B mosquitto-build -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm \
  -DCMAKE_C_COMPILER="$triple-gcc" -DCMAKE_CXX_COMPILER="$triple-g++" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$cflags" -DWITH_STATIC_LIBRARIES=ON -DWITH_TLS=ON -DWITH_THREADING=ON \
  -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF -DWITH_CJSON=OFF \
  -DDOCUMENTATION=OFF -DWITH_SRV=OFF -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_INCLUDE_DIR="$prefix/include" \
  -DOPENSSL_SSL_LIBRARY="$prefix/lib/libssl.a" -DOPENSSL_CRYPTO_LIBRARY="$prefix/lib/libcrypto.a"
quiet cmake --build mosquitto-build --target libmosquitto_static -j"$(nproc)"
cp mosquitto-build/lib/libmosquitto_static.a "$prefix/lib/libmosquitto.a"
cp mosquitto-*/include/mosquitto.h mosquitto-*/include/mqtt_protocol.h "$prefix/include/"
mosquitto_version=$(sed -n 's/^#define LIBMOSQUITTO_MAJOR \([0-9]*\)/\1/p; s/^#define LIBMOSQUITTO_MINOR \([0-9]*\)/.\1/p; s/^#define LIBMOSQUITTO_REVISION \([0-9]*\)/.\1/p' \
  "$prefix/include/mosquitto.h" | tr -d '\n')
say "libmosquitto $mosquitto_version built $(( $(date +%s) - began )) s after the start"

cd libmicrohttpd-*/
quiet ./configure --host=$triple --prefix="$prefix" --disable-shared --enable-static \
  --disable-https --without-gnutls --disable-curl --disable-doc --disable-examples --disable-tools \
  CFLAGS="$cflags"
quiet make -j"$(nproc)" -C src/microhttpd
quiet make -C src/microhttpd install
quiet make -C src/include install
cd "$scratch"
mhd_version=$(sed -n 's/^PACKAGE_VERSION = //p' libmicrohttpd-*/Makefile)
rm -f "$prefix/lib/libmicrohttpd.la"
say "libmicrohttpd $mhd_version built $(( $(date +%s) - began )) s after the start"

# Everything a static link takes, in Libs (armel's libcrypto wants libatomic for its
# 64-bit atomics); the paths are the entry's once it lands.
pc() { # NAME VERSION LIBS
  cat >"$prefix/lib/pkgconfig/$1.pc" <<EOF
prefix=$entry
Name: $1
Description: $1, static, for ARMv6 (cmake/armv6-libs.sh)
Version: $2
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib $3
EOF
}
pc libmosquitto "$mosquitto_version" "-lmosquitto -lssl -lcrypto -latomic"
pc libmicrohttpd "$mhd_version" "-lmicrohttpd"
pc openssl "$(sed -n 's/^Version: //p' ssl/usr/lib/$triple/pkgconfig/openssl.pc)" "-lssl -lcrypto -latomic"
pc sqlite3 "$(sed -n 's/^Version: //p' sqlite/usr/lib/$triple/pkgconfig/sqlite3.pc)" "-lsqlite3 -lz -lm -ldl -lpthread"
pc zlib "$(sed -n 's/^Version: //p' zlib/usr/lib/$triple/pkgconfig/zlib.pc)" "-lz"
rm -rf "$prefix/share"
say "built in $(( $(date +%s) - began )) s"
cd /
cache_land
