#!/usr/bin/env bash
# Records a few seconds of a screen with the recorder program, in its
# command-line mode, into a new recording folder with its project
# description, exports that project to a movie beside the folder with the
# exporter program (once it is built), and prints where both are.
#
# Without DISPLAY it starts a private Xvfb screen (which picks a free display
# number itself) with a small moving scene, records that and stops the server
# again. With DISPLAY set it records that display.
#
#   bash scripts/demo.sh [build-dir]
#   DEMO_SECONDS=6 bash scripts/demo.sh build
set -euo pipefail

build=${1:-build}
seconds=${DEMO_SECONDS:-4}
quorbin="$build/bin/quorbin"
if [ ! -x "$quorbin" ]; then
  echo "demo: $quorbin is not built; run 'make demo'" >&2
  exit 1
fi

out=$(mkdir -p "$build/demo" && cd "$build/demo" && pwd)
name="recording-$(date +%Y%m%d-%H%M%S)"
recovery="$out/$name.recovery"
mkdir -p "$recovery"

xvfb_pid=""
scene_pids=()
work=$(mktemp -d)
cleanup() {
  for p in "${scene_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  width=640
  height=480
  # Xvfb writes the display number it chose to the given descriptor once it
  # accepts connections.
  Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 200); do
    if [ -s "$work/display" ] && grep -q . "$work/display"; then break; fi
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  number=$(tr -dc '0-9' <"$work/display" || true)
  if [ -z "$number" ]; then
    echo "demo: the private Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$number"
  echo "demo: private screen $DISPLAY (${width}x${height})"

  # The moving scene: a test pattern with a running counter, and the mouse
  # pointer going round.
  SDL_AUDIODRIVER=dummy ffplay -hide_banner -loglevel error -an -noborder -left 120 -top 100 \
    -f lavfi -i "testsrc=size=320x240:rate=15" >"$work/scene.log" 2>&1 &
  scene_pids+=($!)
  (
    while true; do
      for xy in "100 100" "540 100" "540 380" "100 380"; do
        # shellcheck disable=SC2086
        xdotool mousemove $xy >/dev/null 2>&1 || true
        sleep 0.25
      done
    done
  ) &
  scene_pids+=($!)
  sleep 1
else
  # The whole screen of the display.
  size=$(xdpyinfo 2>/dev/null | awk '/dimensions:/ && !found { print $2; found = 1 }' || true)
  width=${size%x*}
  height=${size#*x}
  if [ -z "$size" ] || [ -z "$width" ] || [ -z "$height" ]; then
    echo "demo: cannot read the size of the display $DISPLAY" >&2
    exit 1
  fi
  echo "demo: recording the display $DISPLAY (${width}x${height})"
fi

echo "demo: recording $seconds seconds into $out/$name"
status=0
"$quorbin" --commandline "$seconds" --screen --width "$width" --height "$height" --fps 15 \
  --file "$out" --zelvorFileName "$name" --bundleToZelvor \
  --recoveryDirectoryPath "$recovery" </dev/null || status=$?

if [ "$status" -ne 0 ]; then
  echo "demo: the recorder ended with exit code $status" >&2
  error_file="${TMPDIR:-/tmp}/recorderError.txt"
  [ -f "$error_file" ] && cat "$error_file" >&2
  exit "$status"
fi
echo
echo "Recording folder: $out/$name"
ls -l "$out/$name"
echo "Metadata streams: $recovery"
if [ -x "$build/bin/vydr-read" ]; then
  echo "Its frames as pictures: $build/bin/vydr-read $out/$name/screen.mov --png FOLDER"
fi

talvish="$build/bin/talvish"
if [ -x "$talvish" ]; then
  # H.264 and AAC in a QuickTime movie: the exporter's defaults, written out.
  cat >"$work/settings.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>container</key><string>mov</string>
  <key>videoCodec</key><string>h264</string>
  <key>audioCodec</key><string>aac</string>
</dict>
</plist>
PLIST
  movie="$out/$name.mov"
  echo
  echo "demo: exporting the recording's project"
  if "$talvish" --project "$out/$name/project.xml" --combinedSettings "$work/settings.plist" \
      --outputFile "$movie"; then
    echo "Exported movie: $movie"
  else
    echo "demo: the export failed" >&2
    exit 1
  fi
else
  echo "(the exporter $talvish is not built yet: no movie is exported)"
fi
