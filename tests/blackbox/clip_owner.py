"""Another program on the X clipboard: owns CLIPBOARD with the targets given
as TARGET=VALUE arguments and serves them (GTK's selection code, not
ours), until another program takes the clipboard. Prints "owned" once the
clipboard is its own."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main():
    offers = [arg.split("=", 1) for arg in sys.argv[1:]]
    widget = Gtk.Invisible()
    clipboard = Gdk.Atom.intern("CLIPBOARD", False)
    for i, (target, _) in enumerate(offers):
        Gtk.selection_add_target(widget, clipboard, Gdk.Atom.intern(target, False), i)

    def serve(_widget, data, info, _time):
        target, value = offers[info]
        data.set(Gdk.Atom.intern(target, False), 8, value.encode())

    widget.connect("selection-get", serve)
    widget.connect("selection-clear-event", lambda *_: Gtk.main_quit())
    if not Gtk.selection_owner_set(widget, clipboard, Gdk.CURRENT_TIME):
        sys.exit("could not own the clipboard")
    print("owned", flush=True)
    Gtk.main()


if __name__ == "__main__":
    main()
