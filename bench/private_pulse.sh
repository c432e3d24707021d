# Sourced by the audio benchmark scripts: a private PulseAudio server with a null sink "bench"
# as its default, its files under the given folder; stop_private_pulse ends it. Further words
# are arguments of the null sink (for example norewinds=1).
#   start_private_pulse WORK_DIR [NULL_SINK_ARGS...]
start_private_pulse() {
  local dir=$1
  shift
  export PULSE_RUNTIME_PATH="$dir/pulse" PULSE_STATE_PATH="$dir/pulse-state"
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
  pulseaudio -n --daemonize=yes --exit-idle-time=-1 --enable-memfd=no --use-pid-file=yes \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$PULSE_RUNTIME_PATH/native" \
    -L "module-null-sink sink_name=bench $*" >"$dir/pulse.log" 2>&1
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl set-default-sink bench
}

stop_private_pulse() { pulseaudio --kill 2>/dev/null || true; }
