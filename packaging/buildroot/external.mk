# SPDX-License-Identifier: MIT
include $(sort $(wildcard $(BR2_EXTERNAL_CHECK_MEM_PATH)/package/*/*.mk))
