#!/bin/bash
# SPDX-License-Identifier: MIT
# Usage: tests/release/firmware_builds.sh TARBALL
#
# The release tarball built as Buildroot, OpenWrt and Yocto build it: each
# with the CMake options and flags that system passes and the options its
# recipe under packaging/ adds, cross-compiled for 32-bit MIPS LE with
# Debian's toolchain, from the tarball unpacked alone in a directory of
# its own, with GoogleTest out of sight (no git, no build/cache there
# either). Each install tree must hold what its recipe declares, with
# those modes, and nothing else; the daemon must need libc.so.6 only.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 TARBALL" >&2; exit 2; }
tarball=$(realpath "$1")

if [ "${CHECK_MEM_GTEST_HIDDEN:-}" != 1 ]; then
    ns=(unshare --mount --propagation private)
    [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --propagation private)
    exec "${ns[@]}" env CHECK_MEM_GTEST_HIDDEN=1 "$0" "$@"
fi
for d in /usr/src/googletest /usr/include/gtest /usr/include/gmock /usr/lib/*/cmake/GTest; do
    [ -d "$d" ] && mount -t tmpfs gtest-hidden "$d"
done

work=$(mktemp -d /tmp/check_mem_firmware.XXXXXX)
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work"
src=$(echo "$work"/check_mem-*)
[ -f "$src/CMakeLists.txt" ] || { echo "firmware: $tarball holds no check_mem-VERSION/CMakeLists.txt" >&2; exit 1; }
toolchain=$src/cmake/mipsel-linux-gnu.cmake
failed=0
fail() { echo "   FAIL  $*"; failed=1; }

# build NAME "CMAKE OPTIONS" "CFLAGS" "LDFLAGS": configure, build and
# install into $work/NAME/root, as that system does.
build() {
    local name=$1 options=$2 cflags=$3 ldflags=$4 dir=$work/$1
    mkdir -p "$dir"
    # shellcheck disable=SC2086 # the options split on spaces
    if ! (cd "$dir" && CFLAGS="$cflags" CXXFLAGS="$cflags" LDFLAGS="$ldflags" \
        cmake "$src" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX=/usr $options >config.log 2>&1 &&
        cmake --build . -j"$(nproc)" >build.log 2>&1 &&
        DESTDIR="$dir/root" cmake --install . >install.log 2>&1); then
        fail "$name: the build failed"
        tail -n 30 "$dir"/*.log | sed 's/^/      /'
        return 1
    fi
}

# check NAME PATH:MODE...: the install tree holds these and nothing else.
check() {
    local name=$1 tree=$work/$1/root expected found entry
    shift
    expected=$(for entry in "$@"; do echo "${entry%:*}"; done | sort)
    found=$(cd "$tree" && find . -type f -o -type l | sed 's|^\./||' | sort)
    [ "$found" = "$expected" ] || fail "$name: the install tree holds $(echo $found), not $(echo $expected)"
    for entry in "$@"; do
        local mode
        mode=$(stat -c %a "$tree/${entry%:*}" 2>/dev/null || echo missing)
        [ "$mode" = "${entry##*:}" ] || fail "$name: ${entry%:*} is $mode, not ${entry##*:}"
    done
    local needs
    needs=$(mipsel-linux-gnu-readelf -d "$tree/usr/sbin/check_mem" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
    # glibc's own loader too, where the stack protector's guard is.
    [ "$needs" = "libc.so.6 " ] || [ "$needs" = "libc.so.6 ld.so.1 " ] || fail "$name: the daemon needs $needs"
    mipsel-linux-gnu-strip -o "$work/$name.stripped" "$tree/usr/sbin/check_mem"
    echo "   $name: $(echo "$found" | tr '\n' ' ')(daemon $(stat -c %s "$work/$name.stripped") bytes stripped, needs $needs)"
}

# Each sets the release build type and clears its optimisation, leaving
# the system's own flags.
cmake_standard="-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DBUILD_TESTING=OFF"

# Buildroot's cmake-package: its options (package/pkg-cmake.mk), its
# TARGET_CFLAGS, and the recipe's options for a BusyBox or SysV init.
mk=$root/packaging/buildroot/package/check-mem/check-mem.mk
opts=$(sed -n '/^ifeq ($(BR2_INIT_BUSYBOX)/,/^else/ s/^CHECK_MEM_CONF_OPTS += //p' "$mk")
[ -n "$opts" ] || fail "buildroot: no options for a BusyBox init in $mk"
init=$(echo "$opts" | sed -n 's/.*-DCHECK_MEM_INIT_NAME=\([^ ]*\).*/\1/p')
build buildroot "$cmake_standard -DCMAKE_INSTALL_RUNSTATEDIR=/run -DCMAKE_COLOR_MAKEFILE=OFF -DBUILD_DOC=OFF
    -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TEST=OFF -DBUILD_TESTS=OFF -DBUILD_SHARED_LIBS=ON $opts" \
    "-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -Os -g0 -D_FORTIFY_SOURCE=1" "" &&
    check buildroot usr/sbin/check_mem:755 usr/bin/check_mem_request:755 "etc/init.d/${init:-?}:755"

# OpenWrt's cmake.mk with a MIPS 24Kc's target flags (less the soft-float
# and -fhonour-copts of its own compiler), the Makefile's CMAKE_OPTIONS;
# its install section names what the package takes from the tree.
makefile=$root/packaging/openwrt/check-mem/Makefile
opts=$(sed -n 's/^CMAKE_OPTIONS += //p' "$makefile")
mapfile -t taken < <(sed -n 's/.*\$(PKG_INSTALL_DIR)\/\([^ ]*\) .*/\1/p' "$makefile")
[ ${#taken[@]} -gt 0 ] || fail "openwrt: its Makefile installs nothing from \$(PKG_INSTALL_DIR)"
modes=()
for path in "${taken[@]}"; do
    if grep -q "INSTALL_BIN) \$(PKG_INSTALL_DIR)/$path " "$makefile"; then modes+=("$path:755"); else modes+=("$path:644"); fi
done
build openwrt "$cmake_standard -DCMAKE_SKIP_RPATH=TRUE -DCMAKE_EXPORT_PACKAGE_REGISTRY=FALSE $opts" \
    "-Os -pipe -mno-branch-likely -mips32r2 -mtune=24kc -fno-caller-saves -fno-plt -Wformat -Werror=format-security"\
" -fstack-protector -D_FORTIFY_SOURCE=1" "-Wl,-z,now -Wl,-z,relro" &&
    check openwrt "${modes[@]}"

# Yocto's cmake.bbclass and its default target flags (MIPS links with
# the sysv hash), the recipe's EXTRA_OECMAKE and INITSCRIPT_NAME.
bb=$(echo "$root"/packaging/yocto/check-mem_*.bb)
opts=$(sed -n 's/^EXTRA_OECMAKE = "\(.*\)"$/\1/p' "$bb")
init=$(sed -n 's/^INITSCRIPT_NAME = "\(.*\)"$/\1/p' "$bb")
build yocto "$cmake_standard -DCMAKE_INSTALL_BINDIR=bin -DCMAKE_INSTALL_SBINDIR=sbin -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_INSTALL_SYSCONFDIR=/etc -DCMAKE_INSTALL_LOCALSTATEDIR=/var -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1
    -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON $opts" \
    "-O2 -pipe -g -feliminate-unused-debug-types -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat"\
" -Wformat-security -Werror=format-security" "-Wl,-O1 -Wl,--as-needed -fstack-protector-strong -Wl,-z,relro,-z,now" &&
    check yocto usr/sbin/check_mem:755 usr/bin/check_mem_request:755 "etc/init.d/${init:-?}:755"

[ $failed -eq 0 ] || exit 1
echo "   ok    each system's build of the tarball installs what its recipe declares"
