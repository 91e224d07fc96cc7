# SPDX-License-Identifier: MIT
"""The emulated device: Debian's MIPS Malta kernel under qemu-system-mipsel,
BusyBox init, the project's install tree and /plorn_etc on a persistent
disk (build/device/IMAGE). BUILD is glibc (the dynamic device build) or
musl (the static one); USERLAND is debian (Debian's busybox-static),
router (BusyBox as router firmware configures it, for the musl build) or
openwrt (that BusyBox on OpenWrt's squashfs root under a JFFS2 overlay).

A boot lays a scenario's steps over the image (shell scripts run by rcS as
/etc/init.d/S??NAME, with the helpers of /usr/lib/scenario.sh) and ends
when the guest restarts or powers off (qemu -no-reboot ends with it), or
when the power is cut (qemu killed). Only the console comes back: steps
report on lines "@@ UPTIME WORDS". Guest time runs on instruction counts
and skips idle time, so 30-second periods pass in a fraction of a second.
"""
import io
import lzma
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

import pexpect

ROOT = Path(__file__).resolve().parents[2]
CACHE = ROOT / "build" / "cache"
DEVICE_DIR = Path(os.environ.get("CHECK_MEM_DEVICE_DIR", ROOT / "build" / "device"))
PRESETS = {"glibc": "target", "musl": "target-musl"}
# The static build is for the common router cores without an FPU; the
# dynamic one follows Debian's hard-float ABI, on Malta's default core.
CORES = {"musl": "24Kc", "glibc": "24Kf"}
# What /plorn_etc is kept on: ext4 on the IDE disk, JFFS2 on NOR-like flash
# (phram over RAM that a file backs, so that it outlives qemu as flash
# outlives a power cut), UBIFS on UBI on block2mtd over the disk.
STORAGES = ("ext4", "jffs2", "ubifs")
# The device's BusyBox: Debian's static one (DESKTOP on, so ps takes -ef),
# or one built from Debian's sources as router firmware builds it: static
# against the soft-float musl, DESKTOP off (ps rejects -ef, sleep takes
# whole seconds), script/lib/router_busybox.sh.
# openwrt: the router's BusyBox on a root laid out as OpenWrt lays it out
# (device/openwrt): the system on squashfs, JFFS2 over it through overlayfs,
# init scripts through rc.common (its stand-in, tests/openwrt/rc.common)
# and procd's two passes over /etc/rc.d; /plorn_etc is on that root.
USERLANDS = {"debian": CACHE / "mipsel-busybox" / "bin" / "busybox", "router": CACHE / "router-busybox" / "busybox",
             "openwrt": CACHE / "router-busybox" / "busybox"}
MODULES = ["lib/crc16", "fs/mbcache", "fs/jbd2/jbd2", "crypto/crc32c_generic", "fs/ext4/ext4",
           "drivers/ata/ata_piix", "drivers/mtd/devices/phram", "fs/jffs2/jffs2", "drivers/mtd/devices/block2mtd",
           "drivers/mtd/ubi/ubi", "lib/zstd/zstd_compress", "crypto/deflate", "crypto/zstd", "fs/ubifs/ubifs",
           "drivers/virtio/virtio", "drivers/virtio/virtio_ring", "drivers/virtio/virtio_pci_legacy_dev",
           "drivers/virtio/virtio_pci_modern_dev", "drivers/virtio/virtio_pci", "drivers/block/virtio_blk",
           "mm/zsmalloc", "drivers/block/zram/zram"]
OPENWRT_MODULES = ["drivers/block/loop", "fs/squashfs/squashfs", "fs/overlayfs/overlay", "drivers/mtd/devices/phram",
                   "fs/jffs2/jffs2"]
# The ext4 disk's size: its file system's 16 MiB, and 64 KiB past it.
PAST_FS = (16 << 20) + 65536
# The raw flash on a virtio disk: one partition of 16 MiB at 1 MiB, which
# block2mtd takes whole, and 64 KiB past it for the host's own requests.
FLASH_AT, FLASH_SIZE = 1 << 20, 16 << 20
STEP_HEADER = '#!/bin/sh\n[ "$1" = {when} ] || exit 0\n. /usr/lib/scenario.sh\n'
SAID = re.compile(r"^@@ ([0-9.]+) (.*)$", re.M)


def run(*args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def cpio(directory, out):
    """directory as a gzipped newc archive, owned by root, in a stable order."""
    busybox = CACHE / "busybox" / "bin" / "busybox"
    run("sh", "-c", f'cd "{directory}" && find . | LC_ALL=C sort | "{busybox}" cpio -o -H newc 2>/dev/null'
        f' | gzip -9n >"{out}"')


def unpacked_kernel():
    """Debian's Malta kernel as an ELF of the kernel itself, unpacked once
    on the host: its package's is the kernel compressed with xz behind a
    small decompressor, whose unpacking under the emulator took a third of
    each boot's processor time. The same code at the same address, entered
    where that decompressor jumps to; made once, the lanes share it."""
    packed = sorted((CACHE / "malta-kernel" / "boot").glob("vmlinuz-*"))[0]
    unpacked = DEVICE_DIR / f"{packed.name}.elf"
    if unpacked.exists() and unpacked.stat().st_mtime >= packed.stat().st_mtime:
        return unpacked
    data = packed.read_bytes()
    kernel = None
    for at in (m.start() for m in re.finditer(re.escape(b"\xfd7zXZ\x00"), data)):
        try:  # the stream, up to its end: padding follows it
            kernel = lzma.LZMADecompressor(lzma.FORMAT_XZ).decompress(data[at:])
            break
        except lzma.LZMAError:
            continue
    assert kernel, f"no xz stream in {packed}"
    # The decompressor's last call: lui t9, HI; ori t9, t9, LO; jalr t9, to
    # the kernel's entry, which lies in the kernel that it unpacked at the
    # Malta's load address.
    load = 0x80100000
    phoff, phentsize, phnum = struct.unpack_from("<I", data, 0x1c)[0], *struct.unpack_from("<HH", data, 0x2a)
    code = next(offset for kind, offset in (struct.unpack_from("<II", data, phoff + i * phentsize) for i in range(phnum))
                if kind == 1)  # its loaded segment's start
    words = struct.unpack_from("<64I", data, code)
    entry = None
    for i in range(len(words) - 2):
        lui, ori, jalr = words[i:i + 3]
        if lui >> 16 == 0x3c19 and ori >> 16 == 0x3739 and jalr == 0x0320f809:
            entry = (lui & 0xffff) << 16 | (ori & 0xffff)
    assert entry is not None and load <= entry < load + len(kernel), f"no entry into the kernel in {packed}"
    header = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)  # 32-bit, little endian; EXEC, MIPS; one program header
    header += struct.pack("<HHIIIIIHHHHHH", 2, 8, 1, entry, 52, 0, struct.unpack_from("<I", data, 0x24)[0], 52, 32, 1,
                          40, 0, 0)
    header += struct.pack("<8I", 1, 4096, load, load, len(kernel), len(kernel), 7, 4096)  # PT_LOAD, RWX
    DEVICE_DIR.mkdir(parents=True, exist_ok=True)
    with tempfile.NamedTemporaryFile(dir=DEVICE_DIR, delete=False) as out:
        out.write(header.ljust(4096, b"\0") + kernel)
    os.replace(out.name, unpacked)
    return unpacked


def copy_module(module, to):
    """A module of the kernel's package into the folder to, without the
    signature Debian appends: a router's modules are not signed, and the
    kernel, which does not insist, spent a share of every boot hashing
    them."""
    data = next((CACHE / "malta-kernel" / "lib" / "modules").glob(f"*/kernel/{module}.ko")).read_bytes()
    magic = b"~Module signature appended~\n"
    if data.endswith(magic):  # the signature, then its length and kind (12 bytes), then the magic
        length = struct.unpack(">I", data[-len(magic) - 4:-len(magic)])[0]
        data = data[:-len(magic) - 12 - length]
    (to / (Path(module).name + ".ko")).write_bytes(data)


def image(build, userland):
    """The image's name, and its folder's under build/device."""
    return build if userland == "debian" else f"{build}-{userland}"


# What an image holds of a build: the daemon, its request tool, and of the
# static build the device's own programs.
IMAGE_TARGETS = ["check_mem", "check_mem_request"]
DEVICE_PROGRAMS = ["quillamont", "hog", "eater", "cutter", "ubivol", "oldsyscalls", "heldreboot", "stick"]


def build_images(builds, userlands=USERLANDS, only_images=False):
    """Builds the device builds (musl always: it holds the device's own
    programs), with only_images only what the images hold, and one
    initramfs per build and userland (the router's for the musl build
    only), build/device/IMAGE/base.cpio.gz."""
    for build in {"musl", *builds}:
        preset = PRESETS[build]
        targets = IMAGE_TARGETS + (DEVICE_PROGRAMS if build == "musl" else []) if only_images else []
        run("cmake", "--preset", preset, stdout=subprocess.DEVNULL, cwd=ROOT)
        run("cmake", "--build", "--preset", preset, f"-j{os.cpu_count()}", *(["--target", *targets] if targets else []),
            stdout=subprocess.DEVNULL, cwd=ROOT)
    for build, userland in [(b, u) for b in builds for u in userlands if u == "debian" or b == "musl"]:
        if userland == "openwrt":
            build_openwrt_image(build)
            continue
        stage = DEVICE_DIR / image(build, userland) / "root"
        shutil.rmtree(stage, ignore_errors=True)
        for d in "bin sbin usr/bin usr/sbin lib/modules proc sys dev tmp root plorn plorn_etc".split():
            (stage / d).mkdir(parents=True)
        shutil.copytree(ROOT / "device" / "rootfs", stage, dirs_exist_ok=True, symlinks=True)
        shutil.copy(USERLANDS[userland], stage / "bin" / "busybox")
        (stage / "bin" / "sh").symlink_to("busybox")
        (stage / "sbin" / "init").symlink_to("../bin/busybox")
        for m in MODULES:
            copy_module(m, stage / "lib" / "modules")
        # As a firmware integrator puts it in: the install tree, the init
        # script linked after the application's.
        run("cmake", "--install", f"build/{PRESETS[build]}", "--prefix", "/usr", "--strip", cwd=ROOT,
            env={**os.environ, "DESTDIR": str(stage)}, stdout=subprocess.DEVNULL)
        (stage / "etc" / "init.d" / "S05syslog").symlink_to("syslog")
        (stage / "etc" / "init.d" / "S90quillamont").symlink_to("quillamont")
        (stage / "etc" / "init.d" / "S95check_mem").symlink_to("check_mem")
        strip = ["mipsel-linux-gnu-strip", "--strip-unneeded", "-o"]
        for program in DEVICE_PROGRAMS:  # the application where the daemon looks for it
            where = "plorn" if program == "quillamont" else "usr/bin"
            run(*strip, stage / where / program, ROOT / "build" / "target-musl" / "device" / program)
        if build == "glibc":
            for lib in ("ld.so.1", "libc.so.6"):
                run(*strip, stage / "lib" / lib, Path("/usr/mipsel-linux-gnu/lib") / lib)
        cpio(stage, DEVICE_DIR / image(build, userland) / "base.cpio.gz")


def build_openwrt_image(build):
    """The OpenWrt flavour: the router's image as a squashfs root, with
    OpenWrt's init script enabled through rc.common's enable, procd-style
    passes in place of rcS and rcK; and an initramfs that holds only the
    first stage (device/openwrt/preinit), its modules and that squashfs."""
    folder = DEVICE_DIR / image(build, "openwrt")
    stage, first = folder / "root", folder / "preinit"
    for d in (stage, first):
        shutil.rmtree(d, ignore_errors=True)
    shutil.copytree(DEVICE_DIR / image(build, "router") / "root", stage, symlinks=True)
    shutil.rmtree(stage / "lib" / "modules")
    for old in ("rcK", "check_mem", "S05syslog", "S90quillamont", "S95check_mem"):
        (stage / "etc" / "init.d" / old).unlink()
    shutil.copytree(ROOT / "device" / "openwrt" / "etc", stage / "etc", dirs_exist_ok=True)
    # The applets' links are in the image, as OpenWrt's are: nothing on the
    # read-only root makes them at boot.
    applets = run(CACHE / "qemu-user" / "usr" / "bin" / "qemu-mipsel-static", USERLANDS["openwrt"], "--list-full",
                  capture_output=True, text=True).stdout.split()
    for applet in applets:
        link = stage / applet
        if not link.exists() and not link.is_symlink():
            link.parent.mkdir(parents=True, exist_ok=True)
            link.symlink_to(os.path.relpath(stage / "bin" / "busybox", link.parent))
    shutil.copy(ROOT / "tests" / "openwrt" / "rc.common", stage / "etc" / "rc.common")
    for d in ("etc/rc.d", "rom", "overlay"):
        (stage / d).mkdir(parents=True)
    run("cmake", "-DCHECK_MEM_INIT=openwrt", "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_INSTALL_DO_STRIP=1", "-P",
        f"build/{PRESETS[build]}/cmake_install.cmake", cwd=ROOT, env={**os.environ, "DESTDIR": str(stage)},
        stdout=subprocess.DEVNULL)
    # As OpenWrt's package tools enable a service: rc.common's enable;
    # done (S95, which runs /etc/rc.local) as the base system has it.
    for service in ("check_mem", "done"):
        run("sh", ROOT / "tests" / "openwrt" / "rc.common", stage / "etc" / "init.d" / service, "enable",
            env={**os.environ, "IPKG_INSTROOT": str(stage)})
    (stage / "etc" / "rc.d" / "S05syslog").symlink_to("../init.d/syslog")
    (stage / "etc" / "rc.d" / "S90quillamont").symlink_to("../init.d/quillamont")
    (stage / "etc" / "rc.d" / "K10quillamont").symlink_to("../init.d/quillamont")
    squashfs = CACHE / "squashfs-tools"
    libs = f"{squashfs}/lib/x86_64-linux-gnu:{squashfs}/usr/lib/x86_64-linux-gnu"
    for d in ("bin", "lib/modules", "steps"):
        (first / d).mkdir(parents=True)
    run(squashfs / "usr" / "bin" / "mksquashfs", stage, first / "rom.squashfs", "-all-root", "-noappend", "-quiet",
        "-comp", "xz", env={**os.environ, "LD_LIBRARY_PATH": libs}, stdout=subprocess.DEVNULL)
    shutil.copy(USERLANDS["openwrt"], first / "bin" / "busybox")
    (first / "bin" / "sh").symlink_to("busybox")
    shutil.copy(ROOT / "device" / "openwrt" / "preinit", first / "preinit")
    shutil.copy(ROOT / "device" / "rootfs" / "usr" / "lib" / "flash.sh", first / "flash.sh")
    for m in OPENWRT_MODULES:
        copy_module(m, first / "lib" / "modules")
    cpio(first, folder / "base.cpio.gz")


def values(words, key):
    """The values of "KEY=VALUE" in one report."""
    return re.findall(rf"(?:^| ){key}=(\S*)", words)


def state(value):
    """A state file as state() reports it: its bytes, or None when missing."""
    return None if value == "none" else bytes.fromhex(value)


class Boot:
    """What one boot showed: its console, how it ended (restart, poweroff,
    reset: the guest's own cut; cut: the host's; timeout) and the guest
    time of the restart or power-down."""

    def __init__(self, console, end):
        self.console, self.end, self.end_at = console, end, None
        self.lines = [(float(t), words) for t, words in SAID.findall(console)]
        if end == "ended":  # by the guest: how the kernel says, else a reset without a word (sysrq b)
            ends = re.findall(r"^\[ *([0-9.]+)\] (?:reboot: (Restarting system|Power down)|sysrq: Resetting)", console,
                              re.M)
            self.end = "reset"
            if ends:
                self.end_at = float(ends[-1][0])
                if ends[-1][1]:  # else SysRq's b, where the kernel said it: a reset
                    self.end = "restart" if ends[-1][1].startswith("Restarting") else "poweroff"

    def reports(self, key, among=""):
        """Every "KEY=VALUE" the steps reported (on lines holding among), in order."""
        return [v for _, words in self.lines if among in words for v in values(words, key)]

    def said(self, key, among=""):
        """The last value reported for key, or None."""
        found = self.reports(key, among)
        return found[-1] if found else None

    def states(self, key, among=""):
        """A state file as the steps reported it with state(), each time:
        its bytes, or None when it was missing."""
        return [state(v) for v in self.reports(key, among)]

    def state(self, key, among=""):
        found = self.states(key, among)
        return found[-1] if found else None

    def at(self, words):
        """Guest time of the last report holding words, or None."""
        found = [t for t, said in self.lines if words in said]
        return found[-1] if found else None


class Machine:
    def __init__(self, build, core=None, storage="ext4", userland="debian", old_kernel=False, virtio=False):
        """old_kernel: the whole userland under Linux 2.6.32's table of
        system calls (device/oldsyscalls.c as the kernel's init). Set
        held_reboot for a boot whose every reboot(2) waits in the kernel
        for good (device/heldreboot.c as the kernel's init). virtio:
        the storage on a virtio-blk disk: ext4 on it instead of the IDE
        disk; JFFS2 or UBIFS on block2mtd over its one partition, raw
        flash that the emulator can slow or stop. The guest's requests to
        it never time out, so a disk whose writes the emulator throttles
        to nothing hangs as a stuck flash controller does. block2mtd adds
        what no raw flash has: its writes go through the disk's page
        cache, and so show in the disk's own line of /proc/diskstats and
        in the kernel's count of pages written back. Raw flash on virtio
        runs in real time only (see tests/device/test_stuck_storage.py)."""
        assert build in PRESETS and storage in STORAGES and userland in USERLANDS, \
            f"no build {build}, storage {storage} or userland {userland}"
        self.build, self.core, self.storage, self.userland = build, core or CORES[build], storage, userland
        self.old_kernel = old_kernel
        self.held_reboot = False
        # Guest time is real time (no -icount): a disk the emulator throttles
        # then writes at its pace in guest time too, where under -icount the
        # guest's clock jumps ahead while it waits and a slow disk looks hung.
        self.realtime = False
        self.virtio = virtio
        # False: the virtio disk takes the guest's requests one by one, as a
        # flash controller takes them as the kernel sized them
        # (max_sectors_kb), where the emulator would join sequential ones
        # into one of megabytes that its throttle then holds as one (a slow
        # disk's pace). The hung disk keeps the emulator's default, under
        # which its throttle holds the unwritten data for good.
        self.request_merging = True
        # A second virtio disk, the guest's /dev/vdb: a USB stick, say, that
        # a logger writes to.
        self.stick = False
        self.kernel_args = ""  # more words for the kernel's command line
        self.openwrt = userland == "openwrt"
        assert not self.openwrt or (build == "musl" and storage == "jffs2"), "OpenWrt: the musl build over JFFS2"
        # Where the boot's links to the init scripts are.
        self.rc_dir = "/etc/rc.d" if self.openwrt else "/etc/init.d"
        self.dir = DEVICE_DIR / image(build, userland)
        self.use_files(storage)
        self.steps = {}

    def use_files(self, name):
        """The disk, console logs and the rest of this machine's files are
        build/device/IMAGE/NAME.*: the storage's name, or another, so that
        machines of one image can run at once."""
        self.files = name
        self.disk = self.dir / f"{name}.img"  # for JFFS2 off virtio, the RAM that holds the flash

    @property
    def past_storage(self):
        """Where the virtio disk has room past the state storage: for the
        host's own requests (tests/device/test_stuck_storage.py)."""
        return PAST_FS - 65536 if self.storage == "ext4" else FLASH_AT + FLASH_SIZE

    def fresh_disk(self):
        """Fresh, empty persistent storage and console history."""
        self.dir.mkdir(parents=True, exist_ok=True)
        for f in (self.disk, self.dir / f"{self.files}.console.all.log"):
            f.unlink(missing_ok=True)
        if self.virtio and self.storage != "ext4":
            # Erased flash in the one partition of an MBR, block2mtd's. For
            # JFFS2, each 64 KiB block starts with a clean marker, as
            # flash_erase -j leaves it: else its first mount erases every
            # block, 16 MiB through the disk.
            mbr = bytearray(512)
            struct.pack_into("<B3sB3sII", mbr, 446, 0, b"\0\0\0", 0xda, b"\0\0\0", FLASH_AT // 512, FLASH_SIZE // 512)
            mbr[510:] = b"\x55\xaa"
            block = bytearray(b"\xff" * 65536)
            if self.storage == "jffs2":  # magic, clean marker, its length, the CRC of those
                head = struct.pack("<HHI", 0x1985, 0x2003, 12)
                block[:12] = head + struct.pack("<I", zlib.crc32(head, 0xffffffff) ^ 0xffffffff)
            with open(self.disk, "wb") as disk:
                disk.write(mbr)
                disk.seek(FLASH_AT)
                disk.write(bytes(block) * (FLASH_SIZE // len(block)))
                disk.truncate(FLASH_AT + FLASH_SIZE + 65536)
        elif self.storage == "ext4":  # 16 MiB of ext4
            e2 = CACHE / "e2fsprogs"
            libs = f"{e2}/lib/x86_64-linux-gnu:{e2}/usr/lib/x86_64-linux-gnu"
            run(e2 / "sbin" / "mke2fs", "-q", "-F", "-t", "ext4", "-L", "plorn_etc", self.disk, "16M",
                env={**os.environ, "LD_LIBRARY_PATH": libs}, stdout=subprocess.DEVNULL)
            os.truncate(self.disk, PAST_FS)  # room for the host's own requests (tests/device/test_stuck_storage.py)
        elif self.storage == "ubifs":  # 16 MiB of erased flash
            self.disk.write_bytes(b"\xff" * (16 << 20))
        else:  # the guest's 64 MiB of RAM: zeros, which rcS erases once
            with open(self.disk, "wb") as ram:
                ram.truncate(64 << 20)

    def step(self, name, script, when="start"):
        """A step of the next boot: /etc/init.d/NAME, run by rcS at boot
        (S10... before the application, S99... after the daemon), or with
        when="stop" by rcK at shutdown in reverse order."""
        if self.openwrt:  # procd's passes: S??* with boot, then K??* with shutdown, each in order
            if when == "stop":
                name = f"K{100 - int(name[1:3]):02d}{name[3:]}"
            when = {"start": "boot", "stop": "shutdown"}[when]
            self.steps[f"steps/{name}"] = STEP_HEADER.format(when=when) + script
            return
        self.steps[f"etc/init.d/{name}"] = STEP_HEADER.format(when=when) + script

    def file(self, path, content, mode=0o644):
        """A file laid over the image for the next boot."""
        self.steps[path] = (content, mode)

    def qemu(self, initrd):
        # The guest's reboots stay in the guest; still, like every run of
        # the daemon off the device, it runs only in the guarded sandbox.
        if os.environ.get("CHECK_MEM_SANDBOX") != "guarded":
            sys.exit("device: boots only inside script/sandbox")
        kernel = unpacked_kernel()
        init = "/usr/bin/oldsyscalls" if self.old_kernel else "/preinit" if self.openwrt else \
            "/usr/bin/heldreboot" if self.held_reboot else "/sbin/init"
        # cryptomgr.notests: without the crypto self-tests, which a router's
        # kernel leaves out and which took a quarter of each boot.
        append = f"console=ttyS0 rdinit={init} quiet cryptomgr.notests plorn_etc={self.storage} {self.kernel_args}".rstrip()
        if self.storage == "jffs2" and not self.virtio:
            # 2 MiB at 32 MiB kept from the kernel for the flash; without
            # nokaslr the kernel may place itself there.
            storage = ["-object", f"memory-backend-file,id=ram,size=64M,mem-path={self.disk},share=on",
                       "-machine", "memory-backend=ram"]
            append += " memmap=2M$32M nokaslr"
        elif self.virtio:
            storage = ["-drive", f"file={self.disk},format=raw,if=none,id=plorn,cache=unsafe", "-device",
                       f"virtio-blk-pci,drive=plorn,request-merging={'on' if self.request_merging else 'off'}"]
            append += " plorn_disk=vda" if self.storage == "ext4" else " plorn_disk=vda1"
        else:
            storage = ["-drive", f"file={self.disk},format=raw,if=ide,cache=unsafe"]
        if self.stick:
            stick = self.dir / f"{self.files}.stick.img"
            with open(stick, "wb") as f:
                f.truncate(4 << 20)
            storage += ["-drive", f"file={stick},format=raw,if=none,id=stick,cache=unsafe", "-device",
                        "virtio-blk-pci,drive=stick"]
        return ["qemu-system-mipsel", "-M", "malta", "-cpu", self.core, "-m", "64", "-no-reboot", "-vga", "none",
                "-nic", "none", "-kernel", str(kernel), "-initrd", str(initrd), "-append", append, *storage,
                *([] if self.realtime else ["-icount", "shift=auto,sleep=off"]), "-rtc", "clock=vm"]

    def initrd(self):
        """The image with this boot's steps laid over it; the steps are used up."""
        with tempfile.TemporaryDirectory() as overlay:
            for path, content in self.steps.items():
                target = Path(overlay) / path
                target.parent.mkdir(parents=True, exist_ok=True)
                content, mode = content if isinstance(content, tuple) else (content, 0o755)
                target.write_bytes(content if isinstance(content, bytes) else content.encode())
                target.chmod(mode)
            # One per storage, so that the storages of a build can run at once.
            cpio(overlay, self.dir / f"{self.files}.overlay.cpio.gz")
        self.steps = {}
        initrd = self.dir / f"{self.files}.initrd"
        initrd.write_bytes((self.dir / "base.cpio.gz").read_bytes()
                           + (self.dir / f"{self.files}.overlay.cpio.gz").read_bytes())
        return initrd

    def boot(self, timeout=300, cut_on=None, cut_after=0.0, monitor_on=None):
        """Boots and returns once qemu has ended, or after timeout real
        seconds. With cut_on (a console pattern), the power is cut
        cut_after real seconds after the console first shows it. With
        monitor_on (pattern, command, reply), once the console shows the
        pattern the emulator's monitor is given the command (each, where a
        tuple; or, where it is a function, that is called), and then the
        console the reply, for the guest to go on."""
        if not self.disk.exists():
            self.fresh_disk()
        monitor = self.dir / f"{self.files}.monitor"
        monitor.unlink(missing_ok=True)
        args = self.qemu(self.initrd()) + ["-display", "none", "-serial", "stdio", "-monitor",
                                           f"unix:{monitor},server=on,wait=off" if monitor_on else "none"]
        qemu = pexpect.spawn(args[0], args[1:], encoding="utf-8", codec_errors="replace", echo=False)
        qemu.logfile_read = console = io.StringIO()
        end = "ended"
        try:
            if monitor_on is not None and qemu.expect([pexpect.EOF, monitor_on[0]], timeout=timeout) == 1:
                if callable(monitor_on[1]):  # something of the host's own, the guest held meanwhile
                    monitor_on[1]()
                else:
                    for command in monitor_on[1] if isinstance(monitor_on[1], tuple) else (monitor_on[1],):
                        self.tell_monitor(monitor, command)
                qemu.sendline(monitor_on[2])
            if cut_on is None:
                qemu.expect(pexpect.EOF, timeout=timeout)
            elif qemu.expect([pexpect.EOF, cut_on], timeout=timeout) == 1:
                if qemu.expect([pexpect.EOF, pexpect.TIMEOUT], timeout=cut_after) == 1:
                    end = "cut"
        except pexpect.TIMEOUT:
            end = "timeout"
        qemu.kill(signal.SIGKILL)
        qemu.close(force=True)
        text = console.getvalue().replace("\r", "")  # the serial line's and the pty's CRs
        with open(self.dir / f"{self.files}.console.all.log", "a") as history:
            history.write(text)
        (self.dir / f"{self.files}.console.log").write_text(text)
        return Boot(text, end)

    @staticmethod
    def tell_monitor(path, command):
        """One command to the emulator's human monitor, once it prompts;
        returns when it prompts again, the command done."""
        with socket.socket(socket.AF_UNIX) as s:
            # A command that never ends (a request the throttle holds) fails
            # the boot rather than the whole run.
            s.settimeout(60)
            s.connect(str(path))
            for line in (None, command):
                if line is not None:
                    s.sendall(line.encode() + b"\n")
                said = b""
                while not said.endswith(b"(qemu) "):
                    said += s.recv(4096)

    def console(self):
        """Boots with a shell on the console, for a person at the terminal."""
        if not self.disk.exists():
            self.fresh_disk()
        if self.openwrt:  # its inittab is in the squashfs: the first stage adds the line
            self.file("inittab.console", "::askfirst:-/bin/sh\n")
        else:
            self.file("etc/inittab", (ROOT / "device/rootfs/etc/inittab").read_text() + "::askfirst:-/bin/sh\n")
        args = self.qemu(self.initrd()) + ["-nographic"]
        print(f"device: {self.build} on a {self.core}, {self.userland} userland; press Enter for a shell, Ctrl-A X ends qemu;"
              f" the disk stays in {self.dir}", flush=True)
        os.execvp(args[0], args)


if __name__ == "__main__":  # machine.py image BUILD... | demo-image | test-images | console BUILD [STORAGE [USERLAND]]
    if sys.argv[1] == "image":
        build_images(sys.argv[2:])
    elif sys.argv[1] == "demo-image":  # the demo's: the static build, Debian's BusyBox
        build_images(["musl"], ["debian"], only_images=True)
    elif sys.argv[1] == "test-images":  # every image, of the builds' image targets only (script/test)
        build_images(["glibc", "musl"], USERLANDS, only_images=True)
    else:
        Machine(sys.argv[2], storage=sys.argv[3] if len(sys.argv) > 3 else "ext4",
                userland=sys.argv[4] if len(sys.argv) > 4 else "debian").console()
