#!/usr/bin/env python3
# Writes every byte its terminal sends it to the file its argument names, with the terminal in
# raw mode: a line discipline would take ^V, ^C and the line edits for itself, and the file
# would not show the control bytes that arrived. The file appears once raw mode is on.
import os
import sys
import tty

tty.setraw(0)
with open(sys.argv[1], "wb", buffering=0) as out:
    while data := os.read(0, 4096):
        out.write(data)
