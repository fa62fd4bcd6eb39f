# X11 rig: a private X server with a window manager and a private D-Bus session bus, for the
# input, delivery and window tests (sourced by scripts/run-tests, which sets QUILLSONG_RIG_DIR and
# collects stop commands in rig_stops). To use it by hand:
#   export QUILLSONG_RIG_DIR=$(mktemp -d); rig_stops=(); source scripts/rigs/x11.sh
#
#   Xvfb      a display number of its own (-displayfd), 1280x800x24, XTEST and XInputExtension
#   openbox   so windows get _NET_ACTIVE_WINDOW, focus and struts as on a desktop; not started
#             when QUILLSONG_X11_WINDOW_MANAGER=none (a display where no window manager holds
#             keys such as Print Screen)
#   D-Bus     a session bus of its own; the accessibility bus (AT-SPI) is started on demand
# Exports DISPLAY and DBUS_SESSION_BUS_ADDRESS.

quillsong_x11_start() {
    local dir="$QUILLSONG_RIG_DIR/x11"
    mkdir -p "$dir/runtime" "$dir/config" || return 1
    chmod 0700 "$dir/runtime" || return 1

    local fifo="$dir/displayfd"
    mkfifo "$fifo" || return 1
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset +extension XTEST \
        +extension XInputExtension 3>"$fifo" </dev/null >"$dir/xvfb.log" 2>&1 &
    local xpid=$!
    rig_stops+=("kill $xpid 2>/dev/null; wait $xpid 2>/dev/null")
    local number=""
    read -r -t 20 number <"$fifo"
    rm -f "$fifo"
    if [ -z "$number" ]; then
        echo "x11 rig: Xvfb did not start; see $dir/xvfb.log"
        return 1
    fi
    export DISPLAY=":$number"

    # The bus gets its own runtime directory, so the accessibility bus launcher and GTK programs
    # started by the tests never find a desktop's session.
    export XDG_RUNTIME_DIR="$dir/runtime"
    local bus
    bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 \
        --address="unix:path=$dir/bus" 2>"$dir/dbus.log") || {
        echo "x11 rig: dbus-daemon did not start; see $dir/dbus.log"
        return 1
    }
    local bus_pid
    bus_pid=$(printf '%s\n' "$bus" | sed -n 2p)
    export DBUS_SESSION_BUS_ADDRESS
    DBUS_SESSION_BUS_ADDRESS=$(printf '%s\n' "$bus" | sed -n 1p)
    rig_stops+=("kill $bus_pid 2>/dev/null")
    # Programs the tests start (GTK among them) talk to the accessibility bus.
    export NO_AT_BRIDGE=0 GTK_A11Y=atspi

    if [ "${QUILLSONG_X11_WINDOW_MANAGER:-openbox}" = none ]; then
        return 0
    fi
    # Where openbox meets a fault it says so in a window of its own, which takes the focus from
    # the tests' window: the system's configuration names a menu file that only the menu package
    # makes, and its key bindings run programs the rig lacks (Print Screen runs scrot, and the
    # tests press Print Screen). The bindings stay, so their keys stay held as on a desktop; what
    # they run becomes `true`.
    mkdir -p "$dir/config/openbox"
    sed -e '/debian-menu.xml/d' -e 's|<command>[^<]*</command>|<command>true</command>|g' \
        /etc/xdg/openbox/rc.xml >"$dir/config/openbox/rc.xml"
    XDG_CONFIG_HOME="$dir/config" openbox --sm-disable </dev/null >"$dir/openbox.log" 2>&1 &
    local wm=$!
    rig_stops+=("kill $wm 2>/dev/null; wait $wm 2>/dev/null")
    local i
    for ((i = 0; i < 100; i++)); do
        if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
            return 0
        fi
        kill -0 "$wm" 2>/dev/null || break
        sleep 0.1
    done
    echo "x11 rig: openbox did not start; see $dir/openbox.log"
    return 1
}

quillsong_x11_start
