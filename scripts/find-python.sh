#!/usr/bin/env bash
# Prints the path of a working CPython 3.12: $PYTHON, else python3.12 on PATH,
# else the newest installed pyenv 3.12.
set -euo pipefail
works() { [ -n "$1" ] && "$1" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; }
if [ -n "${PYTHON:-}" ] && works "$PYTHON"; then echo "$PYTHON"; exit 0; fi
if works "$(command -v python3.12 || true)"; then command -v python3.12; exit 0; fi
for root in "${PYENV_ROOT:-}" "$HOME/.pyenv" /root/.pyenv /opt/pyenv; do
  [ -n "$root" ] && [ -d "$root/versions" ] || continue
  for p in $(ls -d "$root"/versions/3.12.* 2>/dev/null | sort -V -r); do
    if works "$p/bin/python3.12"; then echo "$p/bin/python3.12"; exit 0; fi
  done
done
for p in /usr/local/bin/python3.12 /usr/bin/python3.12; do
  if works "$p"; then echo "$p"; exit 0; fi
done
echo "no CPython 3.12 found: set PYTHON=/path/to/python3.12" >&2
exit 1
