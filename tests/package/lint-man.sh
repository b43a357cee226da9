#!/bin/sh
# The manual page renders without a single warning, by mandoc, groff and man.
# usage: lint-man.sh PAGE
set -u
page=$1
out=$(mandoc -Tlint -W warning "$page" 2>&1; groff -ww -man -z "$page" 2>&1;
      LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$out" ]; then
    echo "$out"
    echo "lint-man: $page has warnings"
    exit 1
fi
echo "lint-man: $page: no warnings (mandoc, groff -ww, man --warnings)"
