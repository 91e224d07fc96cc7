################################################################################
#
# check-mem
#
################################################################################

CHECK_MEM_VERSION = 1.0.0
CHECK_MEM_SOURCE = check_mem-$(CHECK_MEM_VERSION).tar.gz
# Where your organisation serves the release tarballs; or put the tarball
# in $(BR2_DL_DIR)/check-mem/, where the hash below is checked all the same.
CHECK_MEM_SITE = https://releases.example.com/check_mem
CHECK_MEM_LICENSE = MIT
CHECK_MEM_LICENSE_FILES = LICENSE

# Started by BusyBox init or SysV rc, which run only /etc/init.d/S??*;
# after the application's script (S90 or earlier).
ifeq ($(BR2_INIT_BUSYBOX)$(BR2_INIT_SYSV),y)
CHECK_MEM_CONF_OPTS += -DCHECK_MEM_INIT=sysv -DCHECK_MEM_INIT_NAME=S95check_mem
else
CHECK_MEM_CONF_OPTS += -DCHECK_MEM_INIT=none
endif

$(eval $(cmake-package))
