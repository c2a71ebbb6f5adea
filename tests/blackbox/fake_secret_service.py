"""A minimal Secret Service for tests: one unlocked "login" collection kept in
memory, the "plain" session algorithm only, and on every change a dump of the
stored secrets to the file named by argv[1] (so a test can read what was
stored). With argv[2] == "silent" it owns the name but never answers. While
a file named argv[1] + ".fail" exists, the next search fails with an error
(and the file is removed), as a service in trouble would answer a lookup; one
named argv[1] + ".tamper" makes the next search first put its text in place
of every stored value (and is removed)."""

import os

import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROPS = "org.freedesktop.DBus.Properties"
LOGIN = ROOT + "/collection/login"
DEFAULT_ALIAS = ROOT + "/aliases/default"


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class Failed(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.Failed"


class Props(dbus.service.Object):
    def props(self, interface):
        return {}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.props(interface), signature="sv")

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, interface, name, value):
        pass


class Item(Props):
    def __init__(self, bus, path, label, attributes, value, store):
        super().__init__(bus, path)
        self.path, self.label, self.attributes, self.value, self.store = path, label, attributes, value, store

    def props(self, interface):
        return {
            "Locked": dbus.Boolean(False),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": dbus.String(self.label),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    def secret(self, session):
        return (dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(self.value), "text/plain")

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return self.secret(session)

    @dbus.service.method(ITEM, in_signature="", out_signature="o")
    def Delete(self):
        self.store.items.pop(self.path, None)
        self.store.dump()
        return dbus.ObjectPath("/")


class Collection(Props):
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, bus, store):
        super().__init__(bus, LOGIN)
        # libsecret addresses the default collection by its alias path.
        self.add_to_connection(bus, DEFAULT_ALIAS)
        self.bus, self.store = bus, store

    def props(self, interface):
        return {
            "Items": dbus.Array([dbus.ObjectPath(p) for p in self.store.items], signature="o"),
            "Label": dbus.String("Login"),
            "Locked": dbus.Boolean(False),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        attributes = {str(k): str(v) for k, v in properties.get(ITEM + ".Attributes", {}).items()}
        label = str(properties.get(ITEM + ".Label", ""))
        if replace:
            for path, item in list(self.store.items.items()):
                if item.attributes == attributes:
                    item.value = bytes(secret[2])
                    self.store.dump()
                    return dbus.ObjectPath(path), dbus.ObjectPath("/")
        path = f"{LOGIN}/{len(self.store.items) + 1}"
        self.store.items[path] = Item(self.bus, path, label, attributes, bytes(secret[2]), self.store)
        self.store.dump()
        return dbus.ObjectPath(path), dbus.ObjectPath("/")

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array(self.store.search(attributes), signature="o")


class Service(Props):
    def __init__(self, bus, store):
        super().__init__(bus, ROOT)
        self.store, self.sessions = store, 0

    def props(self, interface):
        return {"Collections": dbus.Array([dbus.ObjectPath(LOGIN)], signature="o")}

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, value):
        if algorithm != "plain":
            raise NotSupported("only plain sessions here")
        self.sessions += 1
        return dbus.String("", variant_level=1), dbus.ObjectPath(f"{ROOT}/session/{self.sessions}")

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        return dbus.Array(self.store.search(attributes), signature="o"), dbus.Array([], signature="o")

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        return dbus.Dictionary(
            {dbus.ObjectPath(p): self.store.items[p].secret(session) for p in items if p in self.store.items},
            signature="o(oayays)",
        )

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(LOGIN if name in ("default", "login") else "/")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")


class Store:
    def __init__(self, dump_path):
        self.items, self.dump_path = {}, dump_path

    def search(self, attributes):
        trigger = self.dump_path + ".fail"
        if os.path.exists(trigger):
            os.remove(trigger)
            raise Failed("the keyring could not be searched")
        tamper = self.dump_path + ".tamper"
        if os.path.exists(tamper):
            with open(tamper, "rb") as f:
                value = f.read()
            os.remove(tamper)
            for item in self.items.values():
                item.value = value
            self.dump()
        wanted = {str(k): str(v) for k, v in attributes.items()}
        return [dbus.ObjectPath(p) for p, i in self.items.items() if wanted.items() <= i.attributes.items()]

    def dump(self):
        with open(self.dump_path, "w") as f:
            json.dump([{"attributes": i.attributes, "value": i.value.decode()} for i in self.items.values()], f)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    if len(sys.argv) > 2 and sys.argv[2] == "silent":
        # Owns the name and reads nothing: every call to it goes unanswered.
        name = dbus.service.BusName(BUS_NAME, bus)
        print("ready", flush=True)
        GLib.MainLoop().run()
        return
    store = Store(sys.argv[1])
    Service(bus, store)
    Collection(bus, store)
    name = dbus.service.BusName(BUS_NAME, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
