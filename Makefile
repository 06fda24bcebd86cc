# Makefile at top of the cavity BPM receiver support module
TOP = .
include $(TOP)/configure/CONFIG

DIRS += configure
DIRS += support
DIRS += src
DIRS += sim
DIRS += ioc
DIRS += test
DIRS += bench
DIRS += iocBoot

support_DEPEND_DIRS = configure
src_DEPEND_DIRS = support
sim_DEPEND_DIRS = configure
ioc_DEPEND_DIRS = src
test_DEPEND_DIRS = src sim ioc
bench_DEPEND_DIRS = src sim
iocBoot_DEPEND_DIRS = ioc

include $(TOP)/configure/RULES_TOP
