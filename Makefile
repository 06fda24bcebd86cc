# Makefile at top of the cavity BPM receiver support module
TOP = .
include $(TOP)/configure/CONFIG

DIRS += configure
DIRS += support
DIRS += src
DIRS += cavRcvrApp
DIRS += sim
DIRS += ioc
DIRS += test
DIRS += bench
DIRS += iocBoot

support_DEPEND_DIRS = configure
src_DEPEND_DIRS = support
sim_DEPEND_DIRS = configure
cavRcvrApp_DEPEND_DIRS = configure
ioc_DEPEND_DIRS = src
test_DEPEND_DIRS = src sim ioc cavRcvrApp
bench_DEPEND_DIRS = src sim
iocBoot_DEPEND_DIRS = ioc cavRcvrApp

include $(TOP)/configure/RULES_TOP

# The stand-ins' install top goes with the module's own install folders.
uninstallDirs: uninstallStandins
uninstallStandins:
	$(RMDIR) $(addprefix support/,bin lib include dbd)
.PHONY: uninstallStandins
