#!/usr/bin/python3
# The desktop services the smoke test stands in for, on the session bus:
#
#   org.freedesktop.Notifications   records every notification (one line each in
#                                   the log: "notify <id> <summary>") and can
#                                   click one, as a notification server would
#   org.freedesktop.portal.Desktop  the appearance settings (color-scheme)
#   org.kde.StatusNotifierWatcher   a tray host, only while switched on
#
# The test drives it through com.tamsell.SmokeFakes at /:
#   Click(u id, s action)    ActionInvoked from the notification server
#   SetColorScheme(u value)  0 no preference, 1 dark, 2 light; SettingChanged
#   SetTrayHost(b on)        takes or gives up the watcher's name
#
#   fake_desktop.py <log file> <color-scheme> [tray]   ("tray": a tray host from the start)
import sys

from gi.repository import Gio, GLib

LOG = open(sys.argv[1], "a", buffering=1)
scheme = int(sys.argv[2]) if len(sys.argv) > 2 else 0

NODE = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="com.tamsell.SmokeFakes">
    <method name="Click"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="SetColorScheme"><arg type="u" direction="in"/></method>
    <method name="SetTrayHost"><arg type="b" direction="in"/></method>
  </interface>
</node>
""")

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
next_id = 1
items = []
watcher_name = 0


def emit(path, iface, name, params):
    bus.emit_signal(None, path, iface, name, params)


def call(conn, sender, path, iface, method, params, invocation):
    global next_id, scheme, watcher_name
    args = params.unpack()
    LOG.write("call %s\n" % method)
    reply = None
    if method == "GetCapabilities":
        reply = GLib.Variant("(as)", (["actions", "body"],))
    elif method == "GetServerInformation":
        reply = GLib.Variant("(ssss)", ("smoke", "tamsell", "1", "1.2"))
    elif method == "Notify":
        nid = args[1] or next_id
        next_id = max(next_id, nid) + 1
        LOG.write("notify %d %s | actions %s\n" % (nid, args[3], ",".join(args[5])))
        reply = GLib.Variant("(u)", (nid,))
    elif method == "CloseNotification":
        emit("/org/freedesktop/Notifications", iface, "NotificationClosed", GLib.Variant("(uu)", (args[0], 3)))
    elif method in ("Read", "ReadOne"):
        if args != ("org.freedesktop.appearance", "color-scheme"):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
            return
        value = GLib.Variant("u", scheme)
        # Read answers the value wrapped once more, as portals always have.
        reply = GLib.Variant("(v)", (GLib.Variant("v", value) if method == "Read" else value,))
    elif method == "RegisterStatusNotifierItem":
        items.append(sender + args[0] if args[0].startswith("/") else args[0])
        LOG.write("tray item registered\n")
        emit("/StatusNotifierWatcher", iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (items[-1],)))
    elif method == "Click":
        LOG.write("click %d %s\n" % args)
        emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
             GLib.Variant("(us)", args))
    elif method == "SetColorScheme":
        scheme = args[0]
        emit("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
             GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", scheme))))
    elif method == "SetTrayHost":
        if args[0] and not watcher_name:
            watcher_name = Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                                          Gio.BusNameOwnerFlags.NONE, None, None)
        elif not args[0] and watcher_name:
            Gio.bus_unown_name(watcher_name)
            watcher_name = 0
    invocation.return_value(reply)


def prop(conn, sender, path, iface, name):
    return {
        "version": GLib.Variant("u", 2),
        "RegisteredStatusNotifierItems": GLib.Variant("as", items),
        "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
        "ProtocolVersion": GLib.Variant("i", 0),
    }.get(name)


for path, iface in [("/org/freedesktop/Notifications", "org.freedesktop.Notifications"),
                    ("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings"),
                    ("/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"),
                    ("/", "com.tamsell.SmokeFakes")]:
    bus.register_object(path, NODE.lookup_interface(iface), call, prop, None)
for name in ["org.freedesktop.Notifications", "org.freedesktop.portal.Desktop", "com.tamsell.SmokeFakes"]:
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, None, None)
if len(sys.argv) > 3 and sys.argv[3] == "tray":
    watcher_name = Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                                  None, None)
GLib.MainLoop().run()
