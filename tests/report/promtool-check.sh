#!/bin/sh
# promtool on what ships and what is written:
#   promtool-check.sh rules RULES_TEST_FILE
#   promtool-check.sh metrics FIXTURE_HOST_PROGRAM
# The second writes a fixture host's files as the daemon and its verifiers do,
# checks each with `promtool check metrics`, and checks that a family split
# over several files has the same HELP and TYPE in each (node_exporter drops
# samples silently otherwise).
set -u
if ! command -v promtool >/dev/null 2>&1; then
    echo "promtool is missing: install Debian's package prometheus (sh scripts/install-deps.sh does)" >&2
    exit 1
fi
case "$1" in
rules)
    exec promtool test rules "$2"
    ;;
metrics)
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    "$2" "$tmp" || exit 1
    dir=$tmp/var/lib/prometheus/node-exporter
    failed=0
    n=0
    for f in "$dir"/*; do
        case "$f" in
        *.prom) ;;
        *) echo "FAIL: left behind: $f"; failed=1; continue ;;
        esac
        n=$((n + 1))
        echo "== $(basename "$f")"
        cat "$f"
        # promtool prints lint findings and exits non-zero on them.
        if ! promtool check metrics <"$f"; then
            echo "FAIL: promtool check metrics $(basename "$f")"
            failed=1
        fi
    done
    [ "$n" -eq 3 ] || { echo "FAIL: $n files written, 3 expected"; failed=1; }
    # One HELP and one TYPE text per family, whatever the file.
    dup=$(cat "$dir"/*.prom | grep -E '^# (HELP|TYPE) ' | sort -u | awk '{print $2, $3}' | uniq -d)
    if [ -n "$dup" ]; then
        echo "FAIL: HELP or TYPE differ between files for: $dup"
        failed=1
    fi
    exit $failed
    ;;
esac
echo "usage: promtool-check.sh rules FILE | metrics FIXTURE_HOST_PROGRAM" >&2
exit 2
