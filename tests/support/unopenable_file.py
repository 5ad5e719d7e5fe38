#!/usr/bin/python3
# A file that lists and stats as a plain file but every open fails with an I/O error, as on a
# network or FUSE mount whose server errs:
#   unopenable_file.py FILE
# Mounts over FILE itself (which must exist, and may hold data) and runs in the foreground until it is unmounted.
import errno
import os
import stat
import sys

import fuse

fuse.fuse_python_api = (0, 2)

SIZE = 4096


class UnopenableFile(fuse.Fuse):
    def getattr(self, path):
        if path != "/":
            return -errno.ENOENT
        st = fuse.Stat()
        st.st_uid = os.getuid()
        st.st_gid = os.getgid()
        st.st_mode = stat.S_IFREG | 0o600
        st.st_nlink = 1
        st.st_size = SIZE
        return st

    def open(self, path, flags):
        return -errno.EIO


def main():
    server = UnopenableFile(version="%prog", usage="", dash_s_do="setsingle")
    server.fuse_args.mountpoint = sys.argv[1]
    server.fuse_args.setmod("foreground")
    server.fuse_args.add("nonempty")  # the file mounted over holds the store it stands for
    server.main()


if __name__ == "__main__":
    main()
