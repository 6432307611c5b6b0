#!/usr/bin/python3
"""Looks at a running program through the accessibility bus, as a screen reader does, and answers
the test that started it. One command a line on standard input, one JSON line in reply:

    tree            the program's accessibility tree: role, name, description, states, actions
    events          the notifications shown since the last "events" (what a screen reader speaks)
    do ROLE|NAME    runs the first action of the first object with that role and name

    /usr/bin/python3 probe.py PID

It prints {"ready": true} once it has found the program and listens for its notifications.
"""
import json
import sys
import time

import pyatspi
from gi.repository import GLib

pid = int(sys.argv[1])
events = []


def reply(value):
    sys.stdout.write(json.dumps(value, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def find_application():
    deadline = time.monotonic() + 20
    context = GLib.MainContext.default()
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.get_process_id() == pid:
                return app
        # The list of programs is updated by events that arrive through the main loop.
        while context.iteration(False):
            pass
        time.sleep(0.1)
    return None


def node(accessible, depth=0):
    states = accessible.getState()
    try:
        action = accessible.queryAction()
        actions = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        actions = []
    result = {
        "role": accessible.getRoleName(),
        "name": accessible.name,
        "description": accessible.description,
        "showing": states.contains(pyatspi.STATE_SHOWING),
        "enabled": states.contains(pyatspi.STATE_ENABLED),
        "focusable": states.contains(pyatspi.STATE_FOCUSABLE),
        "actions": actions,
        "children": [],
    }
    if depth < 20:
        for child in accessible:
            if child is not None:
                result["children"].append(node(child, depth + 1))
    return result


def find(accessible, role, name):
    if accessible.getRoleName() == role and accessible.name == name:
        return accessible
    for child in accessible:
        if child is not None:
            found = find(child, role, name)
            if found is not None:
                return found
    return None


def on_showing(event):
    if event.detail1 != 1:
        return
    try:
        if event.source.getRole() == pyatspi.ROLE_NOTIFICATION:
            events.append(event.source.name)
    except Exception:  # an object gone before it could be asked
        pass


def on_command(channel, condition):
    line = sys.stdin.readline()
    if not line:
        pyatspi.Registry.stop()
        return False
    command, _, argument = line.strip().partition(" ")
    if command == "tree":
        reply({"tree": node(app)})
    elif command == "events":
        reply({"events": list(events)})
        events.clear()
    elif command == "do":
        role, _, name = argument.partition("|")
        target = find(app, role, name)
        if target is None:
            reply({"done": False, "why": "not found"})
        else:
            target.queryAction().doAction(0)
            reply({"done": True})
    else:
        reply({"error": "unknown command " + command})
    return True


app = find_application()
if app is None:
    seen = [(a.name, a.get_process_id()) for a in pyatspi.Registry.getDesktop(0) if a is not None]
    reply({"ready": False, "why": "program %d not on the accessibility bus, only %s" % (pid, seen)})
    sys.exit(1)
pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
# Like a screen reader: the bus then tells of new names and children, and the library keeps no
# stale copies of them.
pyatspi.Registry.registerEventListener(lambda event: None, "object:property-change", "object:children-changed")
GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_command)
reply({"ready": True})
pyatspi.Registry.start()
