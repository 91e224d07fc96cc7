# SPDX-License-Identifier: MIT
SUMMARY = "Supervision daemon: low-water memory mark, reboot requests, application watch"
DESCRIPTION = "Keeps a lasting low-water mark of free memory, grants reboot \
requests from a System V message queue once memory has run low, and restarts \
the device when the application /plorn/quillamont is gone."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=ee74af35955544ddad14e4d4aafaf80f"

# Where your organisation serves the release tarballs; or put the tarball
# in DL_DIR, where the checksum is checked all the same.
SRC_URI = "https://releases.example.com/check_mem/check_mem-${PV}.tar.gz"
SRC_URI[sha256sum] = "4bc46d569784ab83e05582d6d9536695b7d00e4e7450bb72885c6732672054c1"
S = "${WORKDIR}/check_mem-${PV}"

inherit cmake update-rc.d

EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DCHECK_MEM_INIT=sysv"

# After the application's script; stopped early at shutdown, before the
# application, whose end it would take for a reason to restart.
INITSCRIPT_NAME = "check_mem"
INITSCRIPT_PARAMS = "start 95 2 3 4 5 . stop 05 0 1 6 ."
