"""The source files under app/ that the core's checks read."""
import os

SOURCES = (".h", ".hpp", ".cpp", ".cc", ".ipp", ".inc", ".in")


def sources(root):
    """Each source file under app/ as (path relative to the tree, path to open), in a stable order."""
    for folder, _, files in sorted(os.walk(os.path.join(root, "app"))):
        for name in sorted(files):
            if name.endswith(SOURCES):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path
