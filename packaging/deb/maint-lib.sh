# What the maintainer scripts share, put in their place holder line when the
# package is built. DPKG_ROOT is set when dpkg works on another root without
# entering it.
config_dir=${KSSO_CONFIG_DIR:-/etc/ksso}
# tgt's include of our exports (the prerm does not need it).
# shellcheck disable=SC2034
tgt_include="$DPKG_ROOT@CMAKE_INSTALL_FULL_SYSCONFDIR@/tgt/conf.d/ksso.conf"

# The state directory registry.ini names ([ScsiTarget] sStateDir), else the
# default; a comment may follow the value after a blank.
state_dir() {
    dir=
    if [ -r "$DPKG_ROOT$config_dir/registry.ini" ]; then
        dir=$(awk '
            /^[ \t]*[#;]/ { next }
            /^[ \t]*\[/ { s = $0; sub(/^[ \t]*\[/, "", s); sub(/\].*$/, "", s); section = s; next }
            section == "ScsiTarget" && /^[ \t]*sStateDir[ \t]*=/ {
                v = $0; sub(/^[^=]*=[ \t]*/, "", v); sub(/[ \t]+[#;].*$/, "", v)
                sub(/[ \t]+$/, "", v); value = v
            }
            END { print value }' "$DPKG_ROOT$config_dir/registry.ini")
    fi
    echo "$DPKG_ROOT${dir:-@KSSO_STATE_DIR@}"
}

# The targets the state directory records, one a line: each has a record
# (<target>.rec, or the .pending one of a call under way) under tgt/ or lio/.
recorded_exports() {
    state=$(state_dir)
    for f in "$state"/tgt/*.rec "$state"/tgt/*.pending "$state"/lio/*.rec "$state"/lio/*.pending; do
        [ -f "$f" ] || continue
        name=${f##*/}
        echo "${name%.*}"
    done | sort -u
}
