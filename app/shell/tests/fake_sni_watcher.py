#!/usr/bin/python3
# A stand-in for a desktop panel's notification area on the test's session bus: it owns
# org.kde.StatusNotifierWatcher, accepts the items that register, and then acts as a user would:
# for the first item it prints "title TITLE", "icon NAME in THEME_PATH" and finds the menu items by their labels; on the
# line "go" on standard input it clicks the labels given on the command line, in that order,
# half a second apart, printing "clicked LABEL" for each. Prints "ready" once the name is owned;
# ends when standard input closes, or after a minute (--for=SECONDS: after that many seconds).
import os
import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus, clicks):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        self.clicks = clicks
        self.menu = None
        self.ids = {}

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append(name + path)
        self.StatusNotifierItemRegistered(name + path)
        if len(self.items) == 1:
            GLib.timeout_add(300, self.act, name, path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    def act(self, name, path):
        item = self.bus.get_object(name, path)
        props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
        print("title " + str(props.Get(ITEM, "Title")), flush=True)
        print("icon " + str(props.Get(ITEM, "IconName")) + " in " +
              str(props.Get(ITEM, "IconThemePath")), flush=True)
        menu_path = props.Get(ITEM, "Menu")
        menu = dbus.Interface(self.bus.get_object(name, menu_path), MENU)
        _, layout = menu.GetLayout(0, -1, ["label"])
        for child in layout[2]:
            self.ids[str(child[1].get("label", ""))] = int(child[0])
        self.menu = menu
        print("menu " + ",".join(sorted(self.ids)), flush=True)
        return False

    def go(self):
        delay = 0
        for label in self.clicks:
            delay += 500
            GLib.timeout_add(delay, self.click, self.menu, self.ids.get(label), label)

    def click(self, menu, item_id, label):
        if item_id is None:
            print("missing " + label, flush=True)
        else:
            menu.Event(item_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            print("clicked " + label, flush=True)
        return False


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    lifetime = 60
    clicks = []
    for arg in sys.argv[1:]:
        if arg.startswith("--for="):
            lifetime = int(arg[len("--for="):])
        else:
            clicks.append(arg)
    watcher = Watcher(bus, clicks)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    # Ends with the test, or after its lifetime at the latest.
    GLib.timeout_add_seconds(lifetime, loop.quit)

    def on_input(fd, _condition):
        data = os.read(fd, 256)
        if not data:
            loop.quit()
            return False
        if b"go" in data and watcher.menu is not None:
            watcher.go()
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
    loop.run()
    del name, watcher


if __name__ == "__main__":
    main()
