#!/usr/bin/env python3
"""The desktop bridge script on this host's own Xvfb, with the real xdotool, scrot, xclip and
pgrep: one action record in, one JSON answer out."""
import base64, json, os, shutil, subprocess, sys, tempfile, time, unittest

BRIDGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "computers", "desktop_bridge.py")


def start_xvfb(screen, *options):
    """An Xvfb of one `screen` ("WxHxD") and the display it took, once it is ready."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", screen, "-nolisten", "tcp", *options],
                            pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    return xvfb, ":" + number.decode().strip()


class DesktopBridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("Xvfb") or not shutil.which("xdotool") or not shutil.which("scrot"):
            raise unittest.SkipTest("Xvfb, xdotool or scrot is not installed")
        cls.home = tempfile.mkdtemp()
        cls.xvfb, cls.display = start_xvfb("1280x720x24", "-noreset")
        # The desktop process checks look for these two names.
        cls.desktop = []
        for name in ("xfce4-panel", "xfdesktop"):
            program = os.path.join(cls.home, name)
            shutil.copy("/bin/sleep", program)
            cls.desktop.append(subprocess.Popen([program, "600"]))
        cls.workspace_home = os.path.join(cls.home, "computer")

    @classmethod
    def tearDownClass(cls):
        for p in cls.desktop + [cls.xvfb]:
            p.kill()
            p.wait()
        shutil.rmtree(cls.home, ignore_errors=True)

    def bridge(self, record, env=None):
        environment = dict(os.environ, DISPLAY=self.display, QUONVELLI_COMPUTER_HOME=self.workspace_home)
        environment.update(env or {})
        done = subprocess.run(["/usr/bin/python3", BRIDGE], input=json.dumps(record).encode(), stdout=subprocess.PIPE,
                              env=environment, timeout=60)
        self.assertEqual(done.returncode, 0)
        lines = done.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1, done.stdout)
        return json.loads(lines[0]), lines[0]

    def pointer(self):
        out = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=dict(os.environ, DISPLAY=self.display),
                             stdout=subprocess.PIPE).stdout.decode()
        values = dict(line.split("=") for line in out.split())
        return int(values["X"]), int(values["Y"])

    def test_capture_answers_the_png_or_keeps_the_file(self):
        answer, _ = self.bridge({"action": "capture"})
        self.assertEqual((answer["width"], answer["height"]), (1280, 720))
        self.assertTrue(base64.b64decode(answer["png"]).startswith(b"\x89PNG"))
        kept, _ = self.bridge({"action": "capture", "file": True})
        self.assertTrue(os.path.exists(kept["path"]))
        os.remove(kept["path"])

    def test_a_failed_capture_leaves_no_file(self):
        # A screenshot program that writes its file and then fails, or writes one past the
        # transport limit: whether or not the file was asked for, nothing stays behind.
        programs = {
            "fails": "#!/bin/sh\nprintf png > \"$2\"\nexit 1\n",
            "oversized": "#!/bin/sh\nhead -c 8388609 /dev/zero > \"$2\"\n",
        }
        for name, script in programs.items():
            for file in (False, True):
                with self.subTest(scrot=name, file=file):
                    folder = os.path.join(self.home, "scrot-" + name)
                    os.makedirs(folder, exist_ok=True)
                    with open(os.path.join(folder, "scrot"), "w") as f:
                        f.write(script)
                    os.chmod(os.path.join(folder, "scrot"), 0o755)
                    temp = tempfile.mkdtemp(dir=self.home)
                    record = {"action": "capture", "file": True} if file else {"action": "capture"}
                    answer, _ = self.bridge(record, {"PATH": folder + ":" + os.environ["PATH"], "TMPDIR": temp})
                    self.assertIn("error", answer)
                    if name == "oversized":
                        self.assertEqual(answer["error"], "Screenshot exceeds the desktop transport limit.")
                    self.assertEqual(os.listdir(temp), [])

    def test_capture_needs_the_desktop_processes(self):
        answer, _ = self.bridge({"action": "capture"}, {"PATH": self.fake_pgrep_path()})
        self.assertIn("error", answer)

    def fake_pgrep_path(self):
        folder = os.path.join(self.home, "nopanel")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "pgrep"), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(folder, "pgrep"), 0o755)
        return folder + ":" + os.environ["PATH"]

    def test_pointer_actions_move_and_check_their_coordinates(self):
        cases = [
            ({"action": "click", "coordinate": [1280, 0]}, {"error": "Coordinates are outside the desktop."}),
            ({"action": "click", "coordinate": [10.0, 5]},
             {"error": "Use [x, y] integer coordinates from the current screenshot."}),
            ({"action": "click", "coordinate": [True, 5]},
             {"error": "Use [x, y] integer coordinates from the current screenshot."}),
            ({"action": "click", "coordinate": [1, 1], "button": "side"},
             {"error": "Choose left, middle, or right mouse button."}),
            # A button that is no text at all is no button either, not a broken bridge.
            ({"action": "click", "coordinate": [1, 1], "button": ["left"]},
             {"error": "Choose left, middle, or right mouse button."}),
            ({"action": "pointer_down", "coordinate": [1, 1], "button": {"left": True}},
             {"error": "Choose left, middle, or right mouse button."}),
            ({"action": "reset_input", "button": ["left"]}, {"ok": True, "width": 1280, "height": 720}),
            ({"action": "drag", "coordinate": [5, 5]},
             {"error": "Use [x, y] integer coordinates from the current screenshot."}),
        ]
        for record, expected in cases:
            with self.subTest(record=record):
                self.assertEqual(self.bridge(record)[0], expected)
        for action, at in (("click", [400, 300]), ("double_click", [401, 301]), ("right_click", [10, 20]),
                           ("move", [1279, 719])):
            with self.subTest(action=action):
                answer, line = self.bridge({"action": action, "coordinate": at})
                self.assertEqual(line, '{"ok": true, "width": 1280, "height": 720}')
                self.assertEqual(self.pointer(), tuple(at))
        self.bridge({"action": "drag", "coordinate": [100, 100], "to": [200, 150]})
        self.assertEqual(self.pointer(), (200, 150))
        self.assertTrue(self.bridge({"action": "reset_input"})[0]["ok"])

    def test_checks_of_keys_waits_and_scrolls(self):
        cases = [
            ({"action": "key", "keys": "ctrl+alt+Delete"}, True),
            ({"action": "key", "keys": "ctrl c"}, "Provide an X11 key or combo, such as ctrl+c or Return."),
            ({"action": "key", "keys": "a" * 101}, "Provide an X11 key or combo, such as ctrl+c or Return."),
            ({"action": "wait", "duration": 0}, True),
            ({"action": "wait", "duration": 5.5}, "Wait duration must be 0\u20135 seconds."),
            ({"action": "wait", "duration": True}, "Wait duration must be 0\u20135 seconds."),
            ({"action": "scroll", "direction": "left"}, "Choose up or down."),
            ({"action": "scroll", "amount": 31}, "Scroll amount must be 1\u201330."),
            ({"action": "scroll", "direction": "up", "amount": 2}, True),
            ({"action": "type", "text": "x" * 16001}, "Text must be 16000 characters or fewer."),
            ({"action": "zoom"}, "This action is unavailable on the VM. Use capture, click, drag, scroll, type, key, "
                                 "wait, list_windows or list_apps."),
        ]
        for record, expected in cases:
            with self.subTest(record=record):
                answer, line = self.bridge(record)
                if expected is True:
                    self.assertEqual(answer, {"ok": True, "width": 1280, "height": 720})
                else:
                    self.assertEqual(answer, {"error": expected})
        # Non-ASCII characters travel as \u escapes on the one answer line.
        _, line = self.bridge({"action": "wait", "duration": 9})
        self.assertIn("\\u2013", line)

    def test_terminal_limits_and_workspace(self):
        answer, _ = self.bridge({"action": "terminal", "command": "x" * 16001})
        self.assertEqual(answer, {"error": "Provide a command of at most 16000 characters."})
        answer, _ = self.bridge({"action": "terminal", "command": "pwd; exit 3"})
        self.assertEqual(answer, {"output": os.path.join(self.workspace_home, "workspace") + "\n", "exitCode": 3,
                                  "timedOut": False})
        answer, _ = self.bridge({"action": "terminal", "command": "head -c 1000000 /dev/zero | tr '\\0' y"})
        self.assertEqual(answer["output"], "y" * 48000)
        started = time.monotonic()
        marker = os.path.join(self.home, "late")
        answer, _ = self.bridge({"action": "terminal", "command": "(sleep 3; touch %s) & echo started" % marker})
        self.assertLess(time.monotonic() - started, 3)
        self.assertEqual(answer["output"], "started\n")
        time.sleep(3.5)
        self.assertFalse(os.path.exists(marker), "the background job outlived the command")

    def test_terminal_time_limit(self):
        started = time.monotonic()
        answer, _ = self.bridge({"action": "terminal", "command": "echo begun; sleep 60"})
        self.assertEqual(answer, {"output": "begun\n", "exitCode": None, "timedOut": True})
        self.assertLess(time.monotonic() - started, 35)

    def test_list_windows_names_the_visible_windows(self):
        if not shutil.which("xmessage"):
            self.skipTest("xmessage is not installed")
        env = dict(os.environ, DISPLAY=self.display)
        shown = subprocess.Popen(["xmessage", "-name", "bridge-listed", "-title", "bridge-listed", "hello"], env=env)
        try:
            names = []
            for _ in range(100):
                names = self.bridge({"action": "list_apps"})[0]["windows"]
                if "bridge-listed" in names:
                    break
                time.sleep(0.1)
            self.assertIn("bridge-listed", names)
        finally:
            shown.kill()
            shown.wait()

    def test_window_names_read_whatever_their_text_type(self):
        # Xt in a UTF-8 session writes a title Latin-1 can hold as STRING, any other as
        # COMPOUND_TEXT; xdotool prints both as the bytes they are.
        if not shutil.which("xmessage"):
            self.skipTest("xmessage is not installed")
        env = dict(os.environ, DISPLAY=self.display, LC_ALL="C.UTF-8")
        titles = ["Gr\u00fc\u00dfe \u2014 \u6771\u4eac", "No\u00ebl"]
        shown = [subprocess.Popen(["xmessage", "-title", title, "hello"], env=env, stderr=subprocess.DEVNULL)
                 for title in titles]
        try:
            names = []
            for _ in range(100):
                names = self.bridge({"action": "list_windows"})[0]["windows"]
                # Both shown: their names start with ASCII whatever their reading.
                if len([n for n in names if n.startswith(("Gr", "No"))]) == len(titles):
                    break
                time.sleep(0.1)
            for title in titles:
                self.assertIn(title, names)
        finally:
            for p in shown:
                p.kill()
                p.wait()

    def test_windows_and_typing_into_a_terminal(self):
        if not shutil.which("xterm"):
            self.skipTest("xterm is not installed")
        env = dict(os.environ, DISPLAY=self.display)
        term = subprocess.Popen(["xterm", "-title", "bridge-term", "-e", "cat > %s/typed.txt" % self.home], env=env)
        try:
            for _ in range(100):
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "bridge-term"], env=env,
                                       stdout=subprocess.PIPE).stdout.split()
                if found:
                    break
                time.sleep(0.1)
            self.assertTrue(found, "xterm did not map")
            subprocess.run(["xdotool", "windowactivate", "--sync", found[0]], env=env, timeout=10)
            self.assertIn("bridge-term", self.bridge({"action": "list_windows"})[0]["windows"])
            answer, _ = self.bridge({"action": "secret_type", "username": "u", "password": "p"})
            self.assertEqual(answer, {"error": "Nothing was typed: focus the sign-in field in a browser window first, "
                                               "not a terminal."})
            self.assertEqual(self.bridge({"action": "secret_type", "password": ""})[0],
                             {"error": "The sign-in values are not usable."})
        finally:
            term.kill()
            term.wait()


class TypingTest(unittest.TestCase):
    """Typing through the clipboard on a display with a window manager, so the active window is known."""

    @classmethod
    def setUpClass(cls):
        needed = ("Xvfb", "xdotool", "xclip", "openbox", "lxterminal")
        if not all(shutil.which(p) for p in needed):
            raise unittest.SkipTest("one of %s is not installed" % ", ".join(needed))
        cls.home = tempfile.mkdtemp()
        cls.xvfb, display = start_xvfb("1024x600x24")
        cls.env = dict(os.environ, DISPLAY=display, HOME=cls.home)
        cls.manager = subprocess.Popen(["openbox"], env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        for p in (cls.manager, cls.xvfb):
            p.kill()
            p.wait()
        shutil.rmtree(cls.home, ignore_errors=True)

    def bridge(self, record):
        done = subprocess.run(["/usr/bin/python3", BRIDGE], input=json.dumps(record).encode(), stdout=subprocess.PIPE,
                              env=self.env, timeout=60)
        self.assertEqual(done.returncode, 0)
        return json.loads(done.stdout.decode())

    def clipboard(self):
        return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env, stdout=subprocess.PIPE,
                              timeout=10).stdout.decode()

    def test_type_pastes_into_the_active_terminal(self):
        typed = os.path.join(self.home, "typed.txt")
        term = subprocess.Popen(["lxterminal", "--title=bridge-typing", "-e", "sh -c 'cat > %s'" % typed],
                                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            found = []
            for _ in range(200):
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "bridge-typing"], env=self.env,
                                       stdout=subprocess.PIPE).stdout.split()
                if found:
                    break
                time.sleep(0.1)
            self.assertTrue(found, "lxterminal did not map")
            subprocess.run(["xdotool", "windowactivate", "--sync", found[0]], env=self.env, timeout=10)
            # Characters a synthetic key event cannot type travel on the clipboard.
            for text in ("h", "gr\u00fc\u00dfe \u2013 \u4f60\u597d"):
                with self.subTest(text=text):
                    self.assertEqual(self.bridge({"action": "type", "text": text}),
                                     {"ok": True, "width": 1024, "height": 600})
                    self.assertEqual(self.clipboard(), text)
            self.assertEqual(self.bridge({"action": "key", "keys": "Return"})["ok"], True)
            content = ""
            for _ in range(100):
                with open(typed, encoding="utf-8") if os.path.exists(typed) else open(os.devnull) as f:
                    content = f.read()
                if content.endswith("\n"):
                    break
                time.sleep(0.1)
            # ctrl+shift+v pastes in a terminal, where ctrl+v would hand the shell a control character.
            self.assertEqual(content, "hgr\u00fc\u00dfe \u2013 \u4f60\u597d\n")
        finally:
            term.kill()
            term.wait()


if __name__ == "__main__":
    unittest.main()
