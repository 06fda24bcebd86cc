# Sourced by tools/run-tests and bench/run for their --real option.
#
#   real_tree TOP DIR [BASE]
#
# Prepares .deps/build-real: a copy of TOP's sources whose
# configure/RELEASE.local names the real asyn, devBusMapped and devGenVar in
# DIR (DIR/asyn, DIR/devBusMapped, DIR/devGenVar, as
# ../shared/platform/build-real-modules makes them), DIR/autosave when it
# is built there, and TOP's EPICS base.
# Sets 'tree' to its top. Returns non-zero, with a message, when DIR does
# not hold the three built modules. With BASE (another EPICS base, which
# the modules in DIR were built against), the tree is
# .deps/build-real-<name of BASE> and names that base.
real_tree() {
    local top=$1 real base want m
    real=$(cd "$2" 2>/dev/null && pwd) || { echo "no folder $2" >&2; return 1; }
    if [ -n "${3:-}" ]; then
        base_tree "$top" "$3" "$real" || return 1
        return 0
    fi
    for m in asyn devBusMapped devGenVar; do
        if [ ! -f "$real/$m/configure/RELEASE" ] || [ ! -d "$real/$m/lib" ]; then
            echo "$real/$m is not a built $m" >&2
            return 1
        fi
    done
    "$top/tools/bootstrap" || return 1
    base=$(sed -n 's/^[[:space:]]*EPICS_BASE[[:space:]]*=[[:space:]]*//p' "$top/configure/RELEASE.local" | tail -n 1)
    tree="$top/.deps/build-real"
    echo "the real modules in $real, built in $tree"
    . "$top/tools/lib/copy-tree.sh"
    copy_tree "$top" "$tree"
    want=$(printf 'ASYN = %s\nDEVBUSMAPPED = %s\nDEVGENVAR = %s\n' \
        "$real/asyn" "$real/devBusMapped" "$real/devGenVar")
    # autosave, when DIR holds a built one: the boot scenarios run with it
    if [ -f "$real/autosave/configure/RELEASE" ] && [ -d "$real/autosave/lib" ]; then
        want=$(printf '%s\nAUTOSAVE = %s' "$want" "$real/autosave")
    fi
    want=$(printf '%s\nEPICS_BASE = %s\n' "$want" "$base")
    if [ "$(cat "$tree/configure/RELEASE.local" 2>/dev/null)" != "$want" ]; then
        # other modules: build everything again
        find "$tree" -name 'O.*' -type d -prune -exec rm -rf {} +
        rm -rf "$tree"/{lib,bin,include,dbd,db} "$tree"/support/{lib,bin,include,dbd}
        printf '%s\n' "$want" >"$tree/configure/RELEASE.local"
    fi
}

#   base_tree TOP BASE [REAL]
#
# Prepares .deps/build-<name of BASE> (.deps/build-real-<name> with REAL, the
# folder of the real modules built against BASE): a copy of TOP's sources
# built against that EPICS base, with the stand-ins or the modules in REAL,
# in the C++ of CXX_STD when that is set (c++11, say). Sets 'tree' to its top.
base_tree() {
    local top=$1 base real=${3:-} want
    base=$(cd "$2" 2>/dev/null && pwd) || { echo "no folder $2" >&2; return 1; }
    [ -f "$base/configure/CONFIG_BASE" ] || { echo "$base is not an EPICS base" >&2; return 1; }
    tree="$top/.deps/build-${real:+real-}$(basename "$base")${CAVRCVR_PVXS:+-pvxs}"
    echo "EPICS base $base${real:+ and the real modules in $real}${CAVRCVR_PVXS:+ with pvxs in $CAVRCVR_PVXS}, built in $tree"
    . "$top/tools/lib/copy-tree.sh"
    copy_tree "$top" "$tree"
    # CAVRCVR_PVXS (run-tests --pvxs): the IOC on QSRV2 of that pvxs
    want=$( [ -z "$real" ] || printf 'ASYN = %s\nDEVBUSMAPPED = %s\nDEVGENVAR = %s\n' \
        "$real/asyn" "$real/devBusMapped" "$real/devGenVar"
        [ -z "${CAVRCVR_PVXS:-}" ] || printf 'PVXS = %s\n' "$CAVRCVR_PVXS"
        printf 'EPICS_BASE = %s\n' "$base")
    if [ "$(cat "$tree/configure/RELEASE.local" 2>/dev/null)" != "$want" ]; then
        find "$tree" -name 'O.*' -type d -prune -exec rm -rf {} +
        rm -rf "$tree"/{lib,bin,include,dbd,db} "$tree"/support/{lib,bin,include,dbd}
        printf '%s\n' "$want" >"$tree/configure/RELEASE.local"
    fi
    if [ "$(cat "$tree/configure/CONFIG_SITE.local" 2>/dev/null)" != "${CXX_STD:+CXX_STD = $CXX_STD}" ]; then
        find "$tree" -name 'O.*' -type d -prune -exec rm -rf {} +
        rm -f "$tree/configure/CONFIG_SITE.local"
        [ -z "${CXX_STD:-}" ] || echo "CXX_STD = $CXX_STD" >"$tree/configure/CONFIG_SITE.local"
    fi
}
