#!/usr/bin/env python3
"""No text under app/ that a person reads names a thing only Windows has.

  platform_wording_test.py ROOT

A Linux user never reads Windows wording: the sentences that name the platform's own parts
(the account, the sign-in, the sound settings, the sound capture, the taskbar) take those
names from the platform layer (app/platform/wording.h), which says what the running platform
has. This check reads the string literals of every source under app/ (adjacent literals
joined, comments left out) and fails on the phrases below; code for Windows alone, under
app/platform/windows/, may name them, and so may a text that gives each platform its own
(it names Linux's too, as the built-in guide does). Bare "Windows" is not a
phrase here: the bot's own Windows computer and the Windows key are real on every platform.
"""
import os
import re
import sys

from app_sources import sources, without_comments

PHRASES = [
    "Windows Sound Settings", "Windows Settings", "Windows Hello", "Windows account", "Windows session",
    "Windows password", "Windows credential", "Windows error", "Windows could", "Windows did not", "Unlock Windows",
    "WASAPI", "Credential Manager", "WebView2", "reparse point", "LogonUser", "in the taskbar", "Control Panel",
    "Windows Security", "File Explorer", "Task Manager", "UI Automation",
]
WINDOWS_ONLY_CODE = "app/platform/windows/"
LITERAL = re.compile(r'R"([^()\s\\]{0,16})\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)


def texts(text):
    """[(line number, text)] of each run of adjacent string literals, joined."""
    code = without_comments(text)
    runs, current, start, end = [], None, 0, 0
    for m in LITERAL.finditer(code):
        value = m.group(2) if m.group(2) is not None else m.group(3)
        if current is not None and code[end:m.start()].strip() == "":
            current += value
        else:
            if current is not None:
                runs.append((start, current))
            current, start = value, code.count("\n", 0, m.start()) + 1
        end = m.end()
    if current is not None:
        runs.append((start, current))
    return runs


def comparison(value):
    """Whether the text gives the platforms side by side, Linux's own named beside."""
    return "Linux" in value


def findings(root):
    found = []
    for rel, path in sources(root):
        if rel.startswith(WINDOWS_ONLY_CODE):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, value in texts(text):
            if comparison(value):
                continue
            for phrase in PHRASES:
                if phrase in value:
                    found.append((rel, line, phrase, value))
    return found


def self_check():
    problems = []
    caught = [
        'return fail("That password did not match this Windows account.");',
        'return fail("select an output in Windows Sound "\n  "Settings: ");',
        'std::string s = R"(Set up Windows Hello)";',
    ]
    kept = [
        '// a comment about Windows Hello',
        'return fail(fmt::format("That password did not match this {} account.", words.system));',
        'return {"Windows", "super is the Windows key"};',
        'auto url = "http://x//y"; // Windows Settings',
    ]
    kept.append('"| Keys | Credential Manager | Keychain | Secret Service |" "(Windows, macOS, Linux)"')
    for t in caught:
        if not any(p in v for _, v in texts(t) for p in PHRASES):
            problems.append(f"not caught: {t!r}")
    for t in kept:
        if any(p in v and not comparison(v) for _, v in texts(t) for p in PHRASES):
            problems.append(f"caught wrongly: {t!r}")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()
    problems = self_check()
    for p in problems:
        print(f"self-check: {p}")
    found = findings(root)
    for rel, line, phrase, value in found:
        print(f'{rel}:{line}: names "{phrase}", a thing only Windows has; take the word from app/platform/wording.h: {value!r}')
    return 1 if problems or found else 0


if __name__ == "__main__":
    sys.exit(main())
