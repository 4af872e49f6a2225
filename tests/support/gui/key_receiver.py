#!/usr/bin/env python3
"""A window that holds the keyboard focus on the X display of $DISPLAY and
prints what is typed into it: characters as they are, "<Tab>", "<Return>"
(followed by a line break) and "<UXXXX>" for characters beyond ASCII.
Modifier keys print nothing. Prints "ready" once it has the focus, and ends
by itself after two minutes."""
import sys
import tkinter

root = tkinter.Tk()
root.geometry("200x100+0+0")
ready = False


def focus_in(_event):
    global ready
    if not ready:
        ready = True
        print("ready", flush=True)


def key(event):
    if event.keysym == "Tab":
        out = "<Tab>"
    elif event.keysym in ("Return", "KP_Enter"):
        out = "<Return>\n"
    elif event.char and event.char.isprintable():
        code = ord(event.char)
        out = event.char if code < 128 else "<U%04X>" % code
    else:
        return "break"
    sys.stdout.write(out)
    sys.stdout.flush()
    return "break"


root.bind("<FocusIn>", focus_in)
root.bind("<Key>", key)
root.after(100, root.focus_force)
root.after(120000, root.destroy)
root.mainloop()
