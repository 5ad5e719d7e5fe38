# The desktop bridge of a bot computer: reads one action record on standard input, acts on
# the X display or runs a terminal command, and prints one JSON answer. Every failure is an
# answer {"error": text} with exit status 0.
import base64, ctypes, json, os, signal, subprocess, sys, tempfile, threading, time

INPUT_LIMIT = 31457280
OUTPUT_KEPT = 48000
SCREENSHOT_LIMIT = 8388608
KEY_CHARS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+-")
TERMINALS = "terminal|Term|xterm"


def run(args, data=None, limit=10, check=True, keep_output=True):
    # A command whose output is not wanted gets none to hold: xclip leaves a child serving the
    # selection, and that child would keep captured pipes open until the time limit.
    output = subprocess.PIPE if keep_output else subprocess.DEVNULL
    done = subprocess.run(args, input=data, stdout=output, stderr=output, timeout=limit)
    if check and done.returncode != 0:
        reason = done.stderr.decode("utf-8", "replace").strip() if keep_output else ""
        raise RuntimeError("%s failed: %s" % (args[0], reason or "exit status %d" % done.returncode))
    return done.stdout.decode("utf-8", "replace") if keep_output else ""


def workspace():
    home = os.environ.get("QUONVELLI_COMPUTER_HOME") or os.path.expanduser("~")
    return os.path.join(home, "workspace")


def terminal(record):
    folder = workspace()
    os.makedirs(folder, exist_ok=True)
    command = record.get("command", "")
    if not isinstance(command, str) or not command or len(command) > 16000:
        return {"error": "Provide a command of at most 16000 characters."}
    shell = subprocess.Popen(["/bin/bash", "-lc", command], cwd=folder, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    kept = tempfile.TemporaryFile()
    def drain():
        size = 0
        while True:
            block = shell.stdout.read(4096)
            if not block:
                break
            if size < OUTPUT_KEPT:
                kept.write(block[:OUTPUT_KEPT - size])
                size += min(len(block), OUTPUT_KEPT - size)
    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    timed_out = False
    try:
        code = shell.wait(timeout=25)
    except subprocess.TimeoutExpired:
        timed_out, code = True, None
    try:
        os.killpg(shell.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if timed_out:
        shell.wait()
    reader.join(2)
    kept.seek(0)
    output = kept.read().decode("utf-8", "replace")
    return {"output": output, "exitCode": code, "timedOut": timed_out}


def display_size():
    width, height = run(["xdotool", "getdisplaygeometry"]).split()[:2]
    return int(width), int(height)


def point(value, width, height):
    if (not isinstance(value, list) or len(value) != 2
            or any(isinstance(v, bool) or not isinstance(v, int) for v in value)):
        raise ValueError("Use [x, y] integer coordinates from the current screenshot.")
    x, y = value
    if not (0 <= x <= width - 1 and 0 <= y <= height - 1):
        raise ValueError("Coordinates are outside the desktop.")
    return str(x), str(y)


def window_ids(args):
    return run(["xdotool", "search", "--onlyvisible"] + args, limit=5, check=False).split()


class XTextProperty(ctypes.Structure):
    _fields_ = [("value", ctypes.c_void_p), ("encoding", ctypes.c_ulong), ("format", ctypes.c_int),
                ("nitems", ctypes.c_ulong)]


def compound_text(raw):
    # COMPOUND_TEXT through Xlib's own conversion, which works in any locale; None when it
    # cannot be read.
    try:
        x = ctypes.CDLL("libX11.so.6")
    except OSError:
        return None
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.Xutf8TextPropertyToTextList.argtypes = [ctypes.c_void_p, ctypes.POINTER(XTextProperty),
                                              ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p)),
                                              ctypes.POINTER(ctypes.c_int)]
    x.XFreeStringList.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        return None
    try:
        value = ctypes.create_string_buffer(raw, len(raw))
        prop = XTextProperty(ctypes.cast(value, ctypes.c_void_p), x.XInternAtom(display, b"COMPOUND_TEXT", 0), 8,
                             len(raw))
        items = ctypes.POINTER(ctypes.c_char_p)()
        count = ctypes.c_int(0)
        if x.Xutf8TextPropertyToTextList(display, ctypes.byref(prop), ctypes.byref(items), ctypes.byref(count)) < 0 \
                or not items:
            return None
        text = "".join(items[i].decode("utf-8", "replace") for i in range(count.value))
        x.XFreeStringList(items)
        return text
    finally:
        x.XCloseDisplay(display)


def window_name(raw):
    # xdotool prints a window's name as the bytes the window holds: COMPOUND_TEXT (older
    # clients' form for a title Latin-1 cannot hold, escape sequences and all) is converted,
    # and bytes that are no UTF-8 are STRING's Latin-1.
    if b"\x1b" in raw:
        text = compound_text(raw)
        if text is not None:
            return text
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def active_window():
    return run(["xdotool", "getactivewindow"], limit=5, check=False).strip()


def capture(record, width, height):
    run(["pgrep", "-x", "xfce4-panel"])
    run(["pgrep", "-x", "xfdesktop"])
    handle, name = tempfile.mkstemp(suffix=".png")
    os.close(handle)
    # Only a capture answered by its path stays; a failed one is removed whatever was asked.
    kept = False
    try:
        run(["scrot", "--overwrite", name])
        with open(name, "rb") as f:
            data = f.read(SCREENSHOT_LIMIT + 1)
        if len(data) > SCREENSHOT_LIMIT:
            raise ValueError("Screenshot exceeds the desktop transport limit.")
        if record.get("file") is True:
            kept = True
            return {"width": width, "height": height, "path": name}
        return {"width": width, "height": height, "png": base64.b64encode(data).decode("ascii")}
    finally:
        if not kept and os.path.exists(name):
            os.remove(name)


def act(record):
    action = record.get("action")
    if action == "terminal":
        return terminal(record)
    width, height = display_size()
    chosen = record.get("button", "left")
    button = {"left": "1", "middle": "2", "right": "3"}.get(chosen) if isinstance(chosen, str) else None
    done = {"ok": True, "width": width, "height": height}
    if action == "capture":
        return capture(record, width, height)
    if action == "reset_input":
        run(["xdotool", "mouseup", "1", "mouseup", "2", "mouseup", "3", "keyup", "ctrl", "shift", "alt", "super"])
        return done
    if action in ("move", "pointer_down", "pointer_up"):
        if button is None:
            return {"error": "Choose left, middle, or right mouse button."}
        run(["xdotool", "mousemove"] + list(point(record.get("coordinate"), width, height)))
        if action != "move":
            run(["xdotool", "mousedown" if action == "pointer_down" else "mouseup", button])
        return done
    if action in ("click", "double_click", "right_click", "middle_click", "drag"):
        if button is None:
            return {"error": "Choose left, middle, or right mouse button."}
        start = point(record.get("coordinate"), width, height)
        if action == "drag":
            run(["xdotool", "mousemove"] + list(start))
            end = point(record.get("to"), width, height)
            run(["xdotool", "mousedown", button])
            try:
                run(["xdotool", "mousemove"] + list(end))
            finally:
                run(["xdotool", "mouseup", button])
            return done
        run(["xdotool", "mousemove"] + list(start))
        pressed = {"right_click": "3", "middle_click": "2"}.get(action, button)
        repeat = "2" if action == "double_click" else "1"
        run(["xdotool", "click", "--repeat", repeat, "--delay", "80", pressed])
        return done
    if action == "scroll":
        direction = record.get("direction", "down")
        if direction not in ("up", "down"):
            return {"error": "Choose up or down."}
        amount = record.get("amount", 3)
        if isinstance(amount, bool) or not isinstance(amount, int) or not 1 <= amount <= 30:
            return {"error": "Scroll amount must be 1\u201330."}
        run(["xdotool", "click", "--repeat", str(amount), "--delay", "20", "4" if direction == "up" else "5"])
        return done
    if action == "type":
        text = record.get("text", "")
        if not isinstance(text, str) or len(text) > 16000:
            return {"error": "Text must be 16000 characters or fewer."}
        if not any(os.access(os.path.join(p, "xclip"), os.X_OK) for p in os.environ.get("PATH", "").split(os.pathsep) if p):
            run(["xdotool", "type", "--clearmodifiers", "--delay", "12", "--file", "-"], data=text.encode("utf-8"))
            return done
        run(["xclip", "-selection", "clipboard"], data=text.encode("utf-8"), limit=5, keep_output=False)
        terminals = window_ids(["--class", TERMINALS])
        paste = "ctrl+shift+v" if active_window() in terminals else "ctrl+v"
        run(["xdotool", "key", "--clearmodifiers", paste])
        return done
    if action == "secret_type":
        username, password = record.get("username", ""), record.get("password", "")
        if (not isinstance(username, str) or not isinstance(password, str) or not password
                or len(username) > 1024 or len(password) > 1024):
            return {"error": "The sign-in values are not usable."}
        active = active_window()
        if not active or active in window_ids(["--class", TERMINALS]):
            return {"error": "Nothing was typed: focus the sign-in field in a browser window first, not a terminal."}
        typing = ["xdotool", "type", "--clearmodifiers", "--delay", "12", "--file", "-"]
        if username:
            run(typing, data=username.encode("utf-8"), limit=25, keep_output=False)
            run(["xdotool", "key", "--clearmodifiers", "Tab"])
        run(typing, data=password.encode("utf-8"), limit=25, keep_output=False)
        run(["xdotool", "key", "--clearmodifiers", "Return"])
        return done
    if action == "key":
        keys = record.get("keys")
        if not isinstance(keys, str) or not 1 <= len(keys) <= 100 or any(c not in KEY_CHARS for c in keys):
            return {"error": "Provide an X11 key or combo, such as ctrl+c or Return."}
        run(["xdotool", "key", "--clearmodifiers", keys])
        return done
    if action == "wait":
        duration = record.get("duration", 1)
        if isinstance(duration, bool) or not isinstance(duration, (int, float)) or not 0 <= duration <= 5:
            return {"error": "Wait duration must be 0\u20135 seconds."}
        time.sleep(duration)
        return done
    if action in ("list_windows", "list_apps"):
        names = []
        for window in window_ids(["--name", "."])[:80]:
            named = subprocess.run(["xdotool", "getwindowname", window], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, timeout=10)
            if named.returncode == 0:
                names.append(window_name(named.stdout.rstrip(b"\n")).strip())
        return {"windows": names}
    return {"error": "This action is unavailable on the VM. Use capture, click, drag, scroll, type, key, wait, "
                     "list_windows or list_apps."}


def main():
    try:
        record = json.loads(sys.stdin.buffer.read(INPUT_LIMIT).decode("utf-8"))
        if not isinstance(record, dict):
            raise ValueError("The action record must be a JSON object.")
        answer = act(record)
    except Exception as error:
        answer = {"error": str(error) or type(error).__name__}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()


main()
