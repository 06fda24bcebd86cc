# Sourced by tools that build the module in a tree of their own (the
# sanitizer builds, the build on the real support modules).
#
#   copy_tree TOP DEST
#
# Copies the sources of TOP as git sees them (tracked and new files, without
# build products) to DEST. A second copy to the same DEST copies only what
# changed; files copied last time and gone now are removed there, with the
# objects that depended on them, so an incremental build stays right.
copy_tree() {
    local top=$1 tree=$2 list
    mkdir -p "$tree"
    list=$(mktemp)
    (cd "$top" && git ls-files -co --exclude-standard -z | sort -z) >"$list"
    if [ -f "$tree/.copied-files" ]; then
        comm -z -23 "$tree/.copied-files" "$list" | while IFS= read -r -d '' gone; do
            rm -f "$tree/$gone"
            grep -l -F -- "$(basename "$gone")" $(find "$tree" -path '*/O.*' -name '*.d') 2>/dev/null |
                while read -r dep; do rm -f "$dep" "${dep%.d}.o"; done
        done
    fi
    (cd "$top" && tar --null -T - -cf -) <"$list" | (cd "$tree" && tar -xpf -)
    cp "$list" "$tree/.copied-files"
    rm -f "$list"
}
