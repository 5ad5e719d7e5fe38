#!/usr/bin/env python3
"""The channel core names none of its adapters in a comparison.

  channel_core_names_test.py ROOT

What one channel provider does differently (its checks before a send, whether it can be
written to later, its outreach templates) is a trait its adapter enters from its own folder
(app/channels/<name>/) into the channel registries. The files at the top of app/channels/ are
the core every adapter shares: this check fails on a provider id compared with a string
literal there (`provider == "telegram"`, `"x" != c.provider`), comments left out. The
adapters' own folders may name themselves.
"""
import os
import re
import sys

from app_sources import sources, without_comments

CORE = "app/channels/"
OPERAND = r'(?:\w+(?:\.|->))*\w*provider\w*'
LITERAL = r'"(?:[^"\\\n]|\\.)*"'
COMPARISONS = [
    re.compile(rf'(?<![\w.>])({OPERAND})\s*[!=]=\s*({LITERAL})'),
    re.compile(rf'({LITERAL})\s*[!=]=\s*({OPERAND})'),
]


def comparisons(text):
    """[(line number, the comparison)] of each provider compared with a literal."""
    code = without_comments(text)
    found = []
    for pattern in COMPARISONS:
        for m in pattern.finditer(code):
            found.append((code.count("\n", 0, m.start()) + 1, m.group(0)))
    return sorted(found)


def in_core(rel):
    return rel.startswith(CORE) and "/" not in rel[len(CORE):]


def findings(root):
    found = []
    for rel, path in sources(root):
        if not in_core(rel):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        found.extend((rel, line, what) for line, what in comparisons(text))
    return found


def self_check():
    problems = []
    caught = [
        'if (provider == "telegram") {',
        'return provider != "irc";',
        'if (connection.provider == "email") co_return x;',
        'if (form && entry->provider != "whatsapp-cloud") {',
        '[](const Planned& p) { return p.contact.provider == "email"; }',
        'if ("ntfy" == c.provider) continue;',
        'if (settings.provider_id=="x") {}',
    ]
    kept = [
        '// provider == "telegram" in a comment',
        '/* if (provider == "irc") */',
        'auto t = state.traits.find(provider);',
        'if (w.provider != provider) continue;',
        'fail("provider == \\"x\\" is quoted text");',
        'if (mode == "ask") return;',
    ]
    for t in caught:
        if not comparisons(t):
            problems.append(f"not caught: {t!r}")
    for t in kept:
        if comparisons(t):
            problems.append(f"caught wrongly: {t!r}")
    if not in_core("app/channels/dispatcher.cpp") or in_core("app/channels/telegram/runner.cpp"):
        problems.append("the core's folder is read wrongly")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()
    problems = self_check()
    for p in problems:
        print(f"self-check: {p}")
    found = findings(root)
    for rel, line, what in found:
        print(f"{rel}:{line}: the channel core names a provider ({what}); "
              "let the adapter enter it as a trait from its own folder")
    return 1 if problems or found else 0


if __name__ == "__main__":
    sys.exit(main())
