#!/usr/bin/python3
# Finds and works the application's controls through the accessibility bus,
# as a screen reader would: its GTK windows and the pages inside its web views.
#
#   atspi_driver.py find  <role> <name> [seconds]   exits 0 once it is there
#   atspi_driver.py press <role> <name> [seconds]   then does its first action
#
# Roles are AT-SPI role names ("heading", "push button", "menu item", "radio
# button"), or "*" for any; names match exactly. The application is the one
# called "tamsell".
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)


def find(node, role, name, depth=0):
    try:
        if (role == "*" or node.get_role_name() == role) and (node.get_name() or "").strip() == name:
            return node
        if depth > 60:
            return None
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                hit = find(child, role, name, depth + 1)
                if hit is not None:
                    return hit
    except Exception:  # a node that went away while walking
        return None
    return None


def app():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        if a is not None and a.get_name() == "tamsell":
            return a
    return None


def main():
    verb, role, name = sys.argv[1:4]
    deadline = time.monotonic() + (float(sys.argv[4]) if len(sys.argv) > 4 else 30)
    while time.monotonic() < deadline:
        root = app()
        hit = find(root, role, name) if root is not None else None
        if hit is not None:
            if verb == "press":
                action = hit.get_action_iface()
                if action is None or not action.do_action(0):
                    print("atspi: %s \"%s\" has no action" % (role, name), file=sys.stderr)
                    return 1
            return 0
        time.sleep(0.3)
    print("atspi: no %s \"%s\" in the application" % (role, name), file=sys.stderr)
    return 1


sys.exit(main())
