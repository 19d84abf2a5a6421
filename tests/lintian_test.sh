#!/usr/bin/env bash
# Debian's lintian on built packages, pedantic and with info tags: any tag that is not
# overridden fails, and so does an override that no longer matches (unused-override,
# mismatched-override); the package's overrides say why each tag stands.
# usage: tests/lintian_test.sh PACKAGE.deb...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 PACKAGE.deb..." >&2; exit 2; }
command -v lintian >/dev/null || { echo "lintian: lintian is missing" >&2; exit 1; }
failed=0
for deb in "$@"; do
  status=0
  said=$(lintian --pedantic --info --fail-on error,warning,info,pedantic "$deb" 2>&1) || status=$?
  # Lintian warns when run as root, as CI is; that line is no tag.
  tags=$(grep -E '^[EWIPX]: ' <<<"$said" || true)
  if [ -n "$tags" ] || [ "$status" -ne 0 ]; then
    failed=1
    echo "lintian: $(basename "$deb"): failed (status $status)" >&2
    echo "${tags:-$said}" >&2
  else
    echo "lintian: $(basename "$deb"): no tags"
  fi
done
exit "$failed"
