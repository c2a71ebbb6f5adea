"""A file manager for tests on the session bus: it owns
org.freedesktop.FileManager1, writes each ShowItems call as one JSON line
{"uris": [...], "startup": "..."} to the file named by FM_LOG, and runs the
command it was given (with this process's standard input and output) for as
long as that command runs, ending with its exit code."""

import json
import os
import subprocess
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.log = log

    @dbus.service.method(IFACE, in_signature="ass")
    def ShowItems(self, uris, startup):
        with open(self.log, "a") as f:
            f.write(json.dumps({"uris": [str(u) for u in uris], "startup": str(startup)}) + "\n")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus)  # noqa: F841  (held while running)
    FileManager(bus, os.environ["FM_LOG"])
    child = subprocess.Popen(sys.argv[1:])
    loop = GLib.MainLoop()
    threading.Thread(target=lambda: (child.wait(), GLib.idle_add(loop.quit)), daemon=True).start()
    loop.run()
    sys.exit(child.returncode)


if __name__ == "__main__":
    main()
