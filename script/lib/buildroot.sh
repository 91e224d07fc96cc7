# SPDX-License-Identifier: MIT
# Buildroot, offline, for the test that builds the Buildroot package from
# its external tree (packaging/buildroot) and the release tarball.
# Sourced by script/bootstrap (prepare_buildroot) and by
# tests/release/buildroot.sh. Everything lives under build/cache:
#   buildroot/         the snapshot of Buildroot's tree (../shared/buildroot)
#   br-toolchain/      Debian's MIPS cross compiler as an external
#                      toolchain with a sysroot of its own
#   br-tools/          rsync, which Buildroot runs and whose Debian package
#                      ships a service: its files only
#   buildroot-output/  the output tree: its host tools (tar, pkgconf from
#                      Debian's sources; Buildroot would download them) and
#                      the toolchain's sysroot, made once by the set-up

br_cache=$PWD/build/cache
br_tree=$br_cache/buildroot
br_toolchain=$br_cache/br-toolchain
br_tools=$br_cache/br-tools
br_output=$br_cache/buildroot-output
br_dl=$br_output/dl

# The snapshot: CHECK_MEM_BUILDROOT_SNAPSHOT, or the one beside the
# project; empty where there is none.
br_snapshot() {
    local found
    found=${CHECK_MEM_BUILDROOT_SNAPSHOT:-$(ls ../shared/buildroot/buildroot-*.tar.* 2>/dev/null | head -n1)}
    [ -n "$found" ] && [ -f "$found" ] && realpath "$found"
}

# Debian's cross compiler was built --with-sysroot=/, its target's files
# in /usr/mipsel-linux-gnu: Buildroot takes that for a distribution's
# compiler and refuses it. This one has a sysroot of its own, made from
# the same files: copies of Debian's drivers (gcc, g++, cpp) in driver/,
# which find their own parts relative to where they are (lib/gcc-cross,
# links to Debian's; the assembler and linker in mipsel-linux-gnu/bin),
# and in bin/ a wrapper for each that names the sysroot, also in what -v
# says of the configuration. No mipsel-linux-gnu/lib: the drivers would
# search it before the sysroot.
br_make_toolchain() {
    local tc=$br_toolchain sysroot=$br_toolchain/mipsel-linux-gnu/sysroot t f
    local gcc_dir=/usr/lib/gcc-cross/mipsel-linux-gnu/12
    rm -rf "$tc"
    mkdir -p "$tc/bin" "$tc/driver" "$tc/lib/gcc-cross/mipsel-linux-gnu/12" "$tc/mipsel-linux-gnu/bin" \
        "$tc/mipsel-linux-gnu/include" "$sysroot/usr/lib"
    cp -a /usr/mipsel-linux-gnu/lib "$sysroot/lib"
    cp -a /usr/mipsel-linux-gnu/include "$sysroot/usr/include"
    # Its one linker script names the machine's paths; within a sysroot,
    # ld takes an absolute path as one below it.
    sed -i 's|/usr/mipsel-linux-gnu/lib/|/lib/|g' "$sysroot/lib/libc.so"
    for f in "$gcc_dir"/*; do ln -s "$f" "$tc/lib/gcc-cross/mipsel-linux-gnu/12/"; done
    ln -s /usr/mipsel-linux-gnu/include/c++ "$tc/mipsel-linux-gnu/include/c++"
    for t in addr2line ar as c++filt elfedit gcov gprof ld ld.bfd nm objcopy objdump ranlib readelf size strings strip; do
        [ -e "/usr/bin/mipsel-linux-gnu-$t" ] || continue
        ln -s "/usr/bin/mipsel-linux-gnu-$t" "$tc/bin/mipsel-linux-gnu-$t"
        ln -s "/usr/bin/mipsel-linux-gnu-$t" "$tc/mipsel-linux-gnu/bin/$t"
    done
    for t in gcc g++ cpp; do
        cp "$(readlink -f "/usr/bin/mipsel-linux-gnu-$t")" "$tc/driver/mipsel-linux-gnu-$t"
        cat >"$tc/bin/mipsel-linux-gnu-$t" <<EOF
#!/bin/bash
# Debian's mipsel-linux-gnu-$t with the sysroot beside it; a --sysroot
# given after this one wins. Asked for -v, it names that sysroot.
tc=\$(cd "\$(dirname "\$0")/.." && pwd)
case " \$* " in
*" -v "*)
    set -o pipefail
    "\$tc/driver/mipsel-linux-gnu-$t" --sysroot="\$tc/mipsel-linux-gnu/sysroot" "\$@" 2>&1 |
        sed "s|--with-sysroot=/ |--with-sysroot=\$tc/mipsel-linux-gnu/sysroot |" >&2
    ;;
*) exec "\$tc/driver/mipsel-linux-gnu-$t" --sysroot="\$tc/mipsel-linux-gnu/sysroot" "\$@" ;;
esac
EOF
        chmod 0755 "$tc/bin/mipsel-linux-gnu-$t"
    done
}

# The tools Buildroot runs that this machine does not install: rsync's
# files, run through a wrapper that finds its libraries.
br_make_tools() {
    rm -rf "$br_tools"
    mkdir -p "$br_tools/bin"
    cat >"$br_tools/bin/rsync" <<EOF
#!/bin/sh
LD_LIBRARY_PATH=$br_cache/rsync/usr/lib/x86_64-linux-gnu exec $br_cache/rsync/usr/bin/rsync "\$@"
EOF
    chmod 0755 "$br_tools/bin/rsync"
}

# make in the output tree, offline, with the tools above first on PATH.
br_make() {
    PATH=$br_tools/bin:$PATH FORCE_UNSAFE_CONFIGURE=1 BR2_DL_DIR=$br_dl \
        make -C "$br_tree" O="$br_output" BR2_EXTERNAL="$PWD/packaging/buildroot" "$@"
}

# The configuration: a 32-bit MIPS LE release 2 with an FPU (Debian's
# ABI), the external toolchain, BusyBox init, the package; no image.
br_configure() {
    mkdir -p "$br_output" "$br_dl"
    cat >"$br_output/check_mem_defconfig" <<EOF
BR2_mipsel=y
BR2_mips_32r2=y
# BR2_MIPS_SOFT_FLOAT is not set
BR2_DL_DIR="$br_dl"
BR2_BACKUP_SITE=""
BR2_TOOLCHAIN_EXTERNAL=y
BR2_TOOLCHAIN_EXTERNAL_CUSTOM=y
BR2_TOOLCHAIN_EXTERNAL_PREINSTALLED=y
BR2_TOOLCHAIN_EXTERNAL_PATH="$br_toolchain"
BR2_TOOLCHAIN_EXTERNAL_CUSTOM_PREFIX="mipsel-linux-gnu"
BR2_TOOLCHAIN_EXTERNAL_GCC_12=y
BR2_TOOLCHAIN_EXTERNAL_HEADERS_6_1=y
BR2_TOOLCHAIN_EXTERNAL_CUSTOM_GLIBC=y
BR2_TOOLCHAIN_EXTERNAL_CXX=y
BR2_TOOLCHAIN_EXTERNAL_OPENMP=y
# BR2_TOOLCHAIN_EXTERNAL_INET_RPC is not set
BR2_INIT_BUSYBOX=y
BR2_PACKAGE_CHECK_MEM=y
# BR2_TARGET_ROOTFS_TAR is not set
EOF
    # Debian's sources of what Buildroot would download.
    cat >"$br_output/local.mk" <<EOF
HOST_TAR_OVERRIDE_SRCDIR = $br_cache/tar-source
HOST_PKGCONF_OVERRIDE_SRCDIR = $br_cache/pkgconf-source
EOF
    br_make defconfig BR2_DEFCONFIG="$br_output/check_mem_defconfig" >"$br_output/configure.log" 2>&1
}

# Set-up: the tree, the toolchain, the tools, and the output tree with its
# host tools and the toolchain built, stamped; once. Nothing where there
# is no snapshot.
prepare_buildroot() {
    local snapshot stamp
    snapshot=$(br_snapshot) || true
    if [ -z "$snapshot" ]; then
        echo "bootstrap: no Buildroot snapshot (../shared/buildroot): the Buildroot build will be skipped"
        return 0
    fi
    stamp="$(basename "$snapshot") $(sha256sum packaging/buildroot/package/check-mem/Config.in | cut -c1-16)"
    [ "$(cat "$br_output/.prepared" 2>/dev/null)" = "$stamp" ] && return 0
    echo "bootstrap: Buildroot from $(basename "$snapshot"), its host tools and the toolchain, offline, into $br_output"
    rm -rf "$br_tree" "$br_output"
    mkdir -p "$br_tree"
    tar -xf "$snapshot" -C "$br_tree"
    br_make_toolchain
    br_make_tools
    br_configure || { cat "$br_output/configure.log" >&2; return 1; }
    br_make host-tar host-pkgconf toolchain skeleton >"$br_output/prepare.log" 2>&1 || {
        tail -n 40 "$br_output/prepare.log" >&2
        return 1
    }
    echo "$stamp" >"$br_output/.prepared"
}
