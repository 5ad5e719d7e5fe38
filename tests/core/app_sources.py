"""The source files under app/ that the core's checks read."""
import os
import re

SOURCES = (".h", ".hpp", ".cpp", ".cc", ".ipp", ".inc", ".in")


def sources(root):
    """Each source file under app/ as (path relative to the tree, path to open), in a stable order."""
    for folder, _, files in sorted(os.walk(os.path.join(root, "app"))):
        for name in sorted(files):
            if name.endswith(SOURCES):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


# A raw string, a string or character literal, or a comment: read in one pass, so a "//" inside
# a literal starts no comment.
TOKENS = re.compile(r'R"([^()\s\\]{0,16})\(.*?\)\1"|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|//[^\n]*|/\*.*?\*/',
                    re.S)


def without_comments(text):
    """The text with comments blanked (their line breaks kept); string literals stay."""
    out, at = [], 0
    for m in TOKENS.finditer(text):
        out.append(text[at:m.start()])
        token = m.group(0)
        out.append(token if not token.startswith("/") else "\n" * token.count("\n"))
        at = m.end()
    out.append(text[at:])
    return "".join(out)
