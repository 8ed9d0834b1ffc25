#!/usr/bin/env bash
# Records a few seconds of a screen with the recorder program.
set -euo pipefail
build=${1:-build}
if [ ! -x "$build/bin/quorbin" ]; then
  echo "The recorder program is not built yet; nothing to record." >&2
  exit 0
fi
