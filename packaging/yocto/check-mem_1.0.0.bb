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
SRC_URI[sha256sum] = "ef2276af420684502c9906963ab673422fd4d54713da204ebaa9604c0439a787"
S = "${WORKDIR}/check_mem-${PV}"

inherit cmake update-rc.d

EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DCHECK_MEM_INIT=sysv"

# After the application's script; stopped early at shutdown, before the
# application, whose end it would take for a reason to restart.
INITSCRIPT_NAME = "check_mem"
INITSCRIPT_PARAMS = "start 95 2 3 4 5 . stop 05 0 1 6 ."
