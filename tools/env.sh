# Sourced by the project's scripts: EPICS base on PATH, and Channel Access
# and pvAccess kept on loopback.
_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
EPICS_BASE=$(sed -n 's/^EPICS_BASE *= *//p' "$_top/configure/RELEASE.local")
export EPICS_BASE
EPICS_HOST_ARCH=$(perl "$EPICS_BASE/lib/perl/EpicsHostArch.pl")
export EPICS_HOST_ARCH
export PATH="$EPICS_BASE/bin/$EPICS_HOST_ARCH:$_top/bin/$EPICS_HOST_ARCH:$PATH"
export EPICS_CA_AUTO_ADDR_LIST=NO
export EPICS_CA_ADDR_LIST=127.0.0.1
export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1
export EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO
export EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1
export EPICS_PVA_AUTO_ADDR_LIST=NO
export EPICS_PVA_ADDR_LIST=127.0.0.1
export EPICS_PVAS_INTF_ADDR_LIST=127.0.0.1
export EPICS_PVAS_AUTO_BEACON_ADDR_LIST=NO
export EPICS_PVAS_BEACON_ADDR_LIST=127.0.0.1
unset _top
