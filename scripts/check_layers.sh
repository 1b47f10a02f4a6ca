#!/usr/bin/env bash
# Prints which folders of server/ include which, and fails when folders include each other in a circle
# (through any file, headers and tests included). --quiet prints only a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
quiet=false
[ "${1:-}" = "--quiet" ] && quiet=true

edges=$(
    for dir in server/*/; do
        from=$(basename "$dir")
        grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"server/[a-z_]+/' "$dir" |
            sed -E 's#.*"server/([a-z_]+)/#\1#' | sort -u |
            while read -r to; do
                if [ "$to" != "$from" ]; then echo "$from $to"; fi
            done
    done
)

if ! $quiet; then
    echo "server/ folders and the folders they include:"
    for dir in server/*/; do
        from=$(basename "$dir")
        printf '  %-10s -> %s\n' "$from" "$(awk -v f="$from" '$1 == f { printf "%s ", $2 }' <<<"$edges")"
    done
fi

loops=$(mktemp)
trap 'rm -f "$loops"' EXIT
# tsort lists a folder before the folders it includes, and names every circle it finds on stderr.
order=$(tsort <<<"$edges" 2>"$loops" || true)
if [ -s "$loops" ]; then
    echo "check_layers: the folders of server/ include each other in a circle:" >&2
    grep -v 'input contains a loop' "$loops" | sed 's/^tsort: /  /' >&2
    exit 1
fi
$quiet || echo "layers, lowest first: $(tac <<<"$order" | tr '\n' ' ')"
