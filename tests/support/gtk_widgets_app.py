#!/usr/bin/env python3
"""A GTK 3 window with the widgets the element tests act on: a button, a checkbox, a text
field, a password field, a slider and a combo box whose items sit in a popup that is off
screen until it opens. Prints "ready" once the window is shown with the focus, then one
line per change (for the tests' own checks); ends on SIGTERM or when its display goes."""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def say(*words):
    print(*words, flush=True)


def named(widget, name, ident):
    acc = widget.get_accessible()
    if name is not None:
        acc.set_name(name)
    if hasattr(acc, "set_accessible_id"):
        acc.set_accessible_id(ident)
    return widget


def main():
    title = sys.argv[1] if len(sys.argv) > 1 else "Widgets"
    win = Gtk.Window(title=title)
    win.set_default_size(420, 360)
    win.move(40, 40)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    box.set_border_width(8)
    win.add(box)

    button = named(Gtk.Button(label="Press me"), None, "press")
    button.connect("clicked", lambda *_: say("clicked"))
    box.pack_start(button, False, False, 0)

    check = named(Gtk.CheckButton(label="Remember me"), None, "remember")
    check.connect("toggled", lambda w: say("checked", w.get_active()))
    box.pack_start(check, False, False, 0)

    entry = named(Gtk.Entry(), "Name", "name")
    entry.connect("changed", lambda w: say("text", w.get_text()))
    box.pack_start(entry, False, False, 0)

    secret = named(Gtk.Entry(), "Password", "password")
    secret.set_visibility(False)
    secret.set_text("hunter2")
    box.pack_start(secret, False, False, 0)

    scale = named(Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 100, 1), "Volume", "volume")
    scale.set_value(20)
    scale.connect("value-changed", lambda w: say("volume", w.get_value()))
    box.pack_start(scale, False, False, 0)

    combo = named(Gtk.ComboBoxText(), "Colour", "colour")
    for colour in ("Red", "Green", "Blue", "Purple"):
        combo.append_text(colour)
    combo.set_active(0)
    combo.connect("changed", lambda w: say("colour", w.get_active_text()))
    box.pack_start(combo, False, False, 0)

    said = []

    def drawn():
        # The round trip: the server has drawn every frame sent so far.
        win.get_display().sync()
        say("ready")
        return False

    def active(*_):
        # Ready once the window manager has given the window the focus: what the tests see
        # first is then the window as it stays, not one about to repaint as the active one.
        if said or not win.is_active():
            return
        said.append(True)
        GLib.idle_add(drawn, priority=GLib.PRIORITY_LOW)

    win.connect("notify::is-active", active)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
