#!/usr/bin/python3
"""A notification service for the tests, on the bus that DBUS_SESSION_BUS_ADDRESS names.

    recorder.py record OUT READY   answers every Notify, appending its arguments to OUT as one
                                   JSON array a line
    recorder.py slow OUT READY     answers every Notify after SLOW_ANSWER seconds, appending its
                                   arguments to OUT only where its caller still waits for the
                                   answer then (is still on the bus)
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
# Later than half a second, well within the notice's budget of two.
SLOW_ANSWER = 0.8


class Recorder(dbus.service.Object):
    def __init__(self, bus, out, slow):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.bus = bus
        self.out = out
        self.slow = slow

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout,
               sender=None):
        if self.slow:
            time.sleep(SLOW_ANSWER)
            if not self.bus.name_has_owner(sender):
                return 1
        call = [str(app_name), int(replaces_id), str(app_icon), str(summary), str(body),
                [str(action) for action in actions], {str(k): str(v) for k, v in hints.items()},
                int(expire_timeout)]
        with open(self.out, "a", encoding="utf-8") as out:
            out.write(json.dumps(call, ensure_ascii=False) + "\n")
        return 1


def main():
    mode, out, ready = sys.argv[1:4]
    if mode in ("record", "slow"):
        DBusGMainLoop(set_as_default=True)
        bus = dbus.SessionBus()
        name = dbus.service.BusName(NAME, bus)
        recorder = Recorder(bus, out, mode == "slow")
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
