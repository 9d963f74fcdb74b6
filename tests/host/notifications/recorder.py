#!/usr/bin/python3
"""A notification service for the tests, on the bus that DBUS_SESSION_BUS_ADDRESS names.

    recorder.py record OUT READY   answers every Notify, appending its arguments to OUT as one
                                   JSON array a line
    recorder.py silent OUT READY   owns the name and never answers anything

Either creates READY once it owns org.freedesktop.Notifications.
"""
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Recorder(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.out = out

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        call = [str(app_name), int(replaces_id), str(app_icon), str(summary), str(body),
                [str(action) for action in actions], {str(k): str(v) for k, v in hints.items()},
                int(expire_timeout)]
        with open(self.out, "a", encoding="utf-8") as out:
            out.write(json.dumps(call) + "\n")
        return 1


def main():
    mode, out, ready = sys.argv[1:4]
    if mode == "record":
        DBusGMainLoop(set_as_default=True)
        bus = dbus.SessionBus()
        name = dbus.service.BusName(NAME, bus)
        recorder = Recorder(bus, out)
        open(ready, "w").close()
        GLib.MainLoop().run()
        del name, recorder
    else:
        # Without a main loop nothing it receives is read, so no call is ever answered.
        bus = dbus.SessionBus()
        bus.request_name(NAME)
        open(ready, "w").close()
        time.sleep(3600)


if __name__ == "__main__":
    main()
