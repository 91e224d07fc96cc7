# SPDX-License-Identifier: MIT
# Debian packages of the set-up, sourced by script/bootstrap and script/test.
# Each list in two parts: what script/demo needs (the static device build,
# the emulated device with Debian's BusyBox, the plot), then what only the
# tests, the benchmarks and the release need.
#
# Installed: tools that run on this machine. None of them, nor anything
# they pull in, may enable or start a service (checked before installing).
demo_packages=(cmake make g++ libgtest-dev googletest g++-mipsel-linux-gnu qemu-system-mips dpkg-dev
    python3-pexpect gnuplot-nox)
installed_packages=("${demo_packages[@]}" faketime clang libclang-rt-14-dev valgrind python3-pytest
    cpio patch bzip2 unzip file bc wget # what Buildroot asks of its build machine
    strace)                             # the fault table: faults injected into the running daemon
# From the base system, never installed here: util-linux and mount are
# essential, and procps enables a boot script.
base_commands=(unshare setpriv setsid mount chroot ps)

# Needed only as files: downloaded and extracted into build/cache/NAME,
# never installed. NAME=package...
demo_file_packages=(
    "busybox=busybox"                                # a BusyBox userland for the host tests (DESKTOP on); its cpio packs the device's image
    "gcc-source=gcc-12-source"                       # libgcc's sources for the static device build
    "mipsel-busybox=busybox-static:mipsel"           # the emulated device's userland
    "malta-kernel=@linux-image-4kc-malta:mipsel"     # the emulated device's kernel (@: through its meta-package)
    "e2fsprogs=e2fsprogs libext2fs2 libcom-err2"     # mke2fs for the device's disk; the package enables e2scrub timers
)
file_packages=("${demo_file_packages[@]}"
    "qemu-user=qemu-user-static"                     # runs device programs; installing it registers binfmt handlers
    "earlyoom=earlyoom"                              # benchmark peer; the package starts its service
    "mipsel-earlyoom=earlyoom:mipsel"                # benchmark peer on the emulated device
    "squashfs-tools=squashfs-tools liblzo2-2 liblz4-1" # mksquashfs for the OpenWrt flavour's read-only root
    "rsync=rsync libpopt0 libxxhash0"               # Buildroot runs it; the package ships a service
)

# Source packages: fetched with apt-get source and unpacked into
# build/cache/NAME. NAME=source-package
demo_source_packages=(
    "musl-source=musl"                               # the static device build's C library
)
source_packages=("${demo_source_packages[@]}"
    "busybox-source=busybox"                         # a router userland, built as routers build it
    "tar-source=tar"                                 # Buildroot's host tar, which it would download
    "pkgconf-source=pkgconf"                         # Buildroot's host pkgconf, the same
)
