"""A minimal StatusNotifierWatcher for tests: it takes item registrations
and, for each, reads the item's menu (com.canonical.dbusmenu) and prints one
JSON line {"item": bus name, "path": object path, "menu": [[id, label,
enabled, type], ...]} on stdout. A line "click LABEL" on stdin sends a click
to the last registered item's menu entry with that label; "menu" prints the
menu again."""

import json
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        self.last = None

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.last = (name, path)
        self.items.append(f"{name}{path}")
        self.StatusNotifierItemRegistered(f"{name}{path}")
        GLib.timeout_add(200, self.report)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    def menu(self):
        name, path = self.last
        item = self.bus.get_object(name, path)
        menu_path = item.Get(ITEM, "Menu", dbus_interface=PROPS)
        menu = self.bus.get_object(name, menu_path)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        entries = []
        for child in layout[2]:
            cid, props, _ = child
            entries.append([int(cid), str(props.get("label", "")), bool(props.get("enabled", True)),
                            str(props.get("type", "standard"))])
        return menu, entries

    def report(self):
        try:
            _, entries = self.menu()
            print(json.dumps({"item": self.last[0], "path": self.last[1], "menu": entries}), flush=True)
        except dbus.DBusException as e:
            print(json.dumps({"error": str(e)}), flush=True)
        return False

    def command(self, line):
        line = line.strip()
        if line == "menu":
            self.report()
        elif line.startswith("click "):
            label = line[len("click "):]
            menu, entries = self.menu()
            for cid, text, _, _ in entries:
                if text == label:
                    menu.Event(cid, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())),
                               dbus_interface=MENU, ignore_reply=True)
                    print(json.dumps({"clicked": label}), flush=True)
                    return
            print(json.dumps({"error": f"no entry {label}"}), flush=True)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    bus.request_name(WATCHER)
    print(json.dumps({"ready": True}), flush=True)

    def on_stdin(source, _cond):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        watcher.command(line)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
    loop = GLib.MainLoop()
    loop.run()


if __name__ == "__main__":
    main()
