# PulseAudio rig: a private daemon for the audio tests (sourced by scripts/run-tests, which sets
# QUILLSONG_RIG_DIR and collects stop commands in rig_stops). To use it by hand:
#   export QUILLSONG_RIG_DIR=$(mktemp -d); rig_stops=(); source scripts/rigs/pulseaudio.sh
#
# The daemon has its own runtime and config directories (no system instance is touched), never
# exits when idle, and loads null devices only:
#   spk      default sink, 48 kHz stereo s16le, "Speakers"
#   micfeed  null sink whose monitor feeds the microphone
#   testmic  default source, remapped from micfeed's monitor, "TestMic"
# Tests load further sinks and sources of their own with pactl and unload them afterwards.

quillsong_pulse_start() {
    local dir="$QUILLSONG_RIG_DIR/pulse"
    mkdir -p "$dir/runtime" "$dir/config" || return 1
    chmod 0700 "$dir/runtime" || return 1
    cat >"$dir/rig.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=spk format=s16le rate=48000 channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=micfeed format=float32le rate=44100 channels=1 sink_properties=device.description=MicFeed
load-module module-remap-source source_name=testmic master=micfeed.monitor source_properties=device.description=TestMic
set-default-sink spk
set-default-source testmic
PA
    XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config" HOME="$dir" \
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
        --log-target=file:"$dir/daemon.log" -F "$dir/rig.pa" </dev/null >/dev/null 2>&1 &
    local pid=$!
    rig_stops+=("kill $pid 2>/dev/null; wait $pid 2>/dev/null")
    local server="unix:$dir/native"
    local i
    for ((i = 0; i < 100; i++)); do
        if PULSE_SERVER="$server" pactl info >/dev/null 2>&1; then
            export PULSE_SERVER="$server"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "pulseaudio rig: the daemon did not answer; see $dir/daemon.log"
    return 1
}

quillsong_pulse_start
