#!/usr/bin/env bash
# Records a few seconds of a screen with the recorder program, in its
# command-line mode, into a new recording folder with its project
# description, exports that folder to a movie with picture and sound beside
# it with the exporter program, and prints where both are.
#
# Without DISPLAY it starts a private Xvfb screen (which picks a free display
# number itself) with a small moving scene, records that and stops the server
# again. Without PULSE_SERVER it starts a private user-mode PulseAudio (its own
# runtime folder, two null sinks) that plays a tone into the system audio and
# another into a microphone, and records them with the test-pattern camera.
# With DISPLAY or PULSE_SERVER set it records that display or sound server
# (the system audio only).
#
#   bash scripts/demo.sh [build-dir]
#   DEMO_SECONDS=6 bash scripts/demo.sh build
set -euo pipefail

build=${1:-build}
seconds=${DEMO_SECONDS:-4}
# The recorder's --commandline takes whole seconds; 0 would mean no limit.
if [[ $seconds =~ ^[0-9]{1,9}$ ]] && ((10#$seconds > 0)); then
  seconds=$((10#$seconds))
else
  echo "demo: DEMO_SECONDS must be a whole number of seconds from 1 to 999999999, not '$seconds'" >&2
  exit 2
fi
quorbin="$build/bin/quorbin"
for program in "$quorbin" "$build/bin/talvish"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is not built; run 'make demo'" >&2
    exit 1
  fi
done

out=$(mkdir -p "$build/demo" && cd "$build/demo" && pwd)
name="recording-$(date +%Y%m%d-%H%M%S)"
recovery="$out/$name.recovery"
mkdir -p "$recovery"

xvfb_pid=""
pulse_pid=""
scene_pids=()
work=$(mktemp -d)
cleanup() {
  for p in "${scene_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "$xvfb_pid" "$pulse_pid"; do
    if [ -n "$p" ]; then
      kill "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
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

# Sound: a private sound server with two null sinks, "speakers" (the default
# output, whose sound is the system audio) and "mic" (whose monitor is the
# microphone), each playing a tone.
sound_options=(--systemAudio)
if [ -z "${PULSE_SERVER:-}" ]; then
  mkdir -p "$work/pulse/runtime" "$work/pulse/home" "$work/pulse/config"
  chmod 700 "$work/pulse/runtime"
  sink_format="format=float32le rate=44100 channels=2"
  env -i PATH="/usr/bin:/bin" HOME="$work/pulse/home" XDG_RUNTIME_DIR="$work/pulse/runtime" \
    XDG_CONFIG_HOME="$work/pulse/config" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no \
    --log-target="file:$work/pulse/server.log" \
    -L "module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" \
    -L "module-null-sink sink_name=speakers $sink_format" \
    -L "module-null-sink sink_name=mic $sink_format" </dev/null >/dev/null 2>&1 &
  pulse_pid=$!
  export PULSE_SERVER="unix:$work/pulse/native"
  for _ in $(seq 200); do
    if pactl info >/dev/null 2>&1; then break; fi
    if ! kill -0 "$pulse_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "demo: the private sound server did not start:" >&2
    cat "$work/pulse/server.log" >&2 2>/dev/null || true
    exit 1
  fi
  pactl set-default-sink speakers
  pactl set-default-source speakers.monitor
  echo "demo: private sound server $PULSE_SERVER"
  # The tones, a little longer than the recording: 440 Hz from the speakers,
  # 1000 Hz into the microphone.
  tone_seconds=$((seconds + 30))
  for tone in "speakers 440 0.4" "mic 1000 0.5"; do
    # shellcheck disable=SC2086
    set -- $tone
    sox -q -n -t raw -r 44100 -e float -b 32 -c 2 - synth "$tone_seconds" sine "$2" vol "$3" 2>/dev/null |
      pacat --raw --format=float32le --rate=44100 --channels=2 --latency-msec=100 -d "$1" 2>/dev/null &
    scene_pids+=($!)
  done
  sound_options+=(--videoDeviceName test-pattern --audioDeviceName ALSA:pulse_source_mic_monitor
    --audioSampleRate 44100)
  echo "demo: playing 440 Hz as the system audio and 1000 Hz into the microphone;" \
    "recording them with the test-pattern camera"
else
  echo "demo: recording the system audio of the sound server $PULSE_SERVER"
fi

echo "demo: recording $seconds seconds into $out/$name"
status=0
# The sound and camera libraries talk a lot on standard error: it goes to a
# log that is shown when the recording fails.
"$quorbin" --commandline "$seconds" --screen --width "$width" --height "$height" --fps 15 \
  --file "$out" --zelvorFileName "$name" --bundleToZelvor \
  --recoveryDirectoryPath "$recovery" "${sound_options[@]}" </dev/null 2>"$work/quorbin.log" \
  | grep '^%' || status=${PIPESTATUS[0]}

if [ "$status" -ne 0 ]; then
  echo "demo: the recorder ended with exit code $status" >&2
  grep -v '^ALSA lib\|^Jack\|jack server\|^Cannot connect' "$work/quorbin.log" >&2 || true
  error_file="${TMPDIR:-/tmp}/recorderError.txt"
  [ -f "$error_file" ] && cat "$error_file" >&2
  exit "$status"
fi
echo
echo "Recording folder: $out/$name"
ls -l "$out/$name"
echo "Metadata streams: beside the screen movie, and in $recovery"
if [ -x "$build/bin/vydr-read" ]; then
  echo "Its frames as pictures: $build/bin/vydr-read $out/$name/screen.mov --png FOLDER"
fi

talvish="$build/bin/talvish"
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
echo "demo: exporting the recording folder with $talvish"
if ! "$talvish" --project "$out/$name/project.xml" --combinedSettings "$work/settings.plist" \
    --outputFile "$movie" 2>"$work/talvish.log"; then
  cat "$work/talvish.log" >&2
  echo "demo: the export failed" >&2
  exit 1
fi
echo "Exported movie: $movie"
ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate,duration \
  -of compact=p=0:nk=0 "$movie" | sed 's/^/  /'
