#!/usr/bin/python3
# A mount whose file never answers a read, as a network or FUSE mount whose server hangs:
#   hung_mount.py MOUNT_POINT READS_FILE
# The root lists "notes.txt" and holds any "{name}.txt" (64 bytes each; one file per waiting
# reader, since a second read of a page the kernel is already reading waits on that read and
# never reaches this server). Each read appends a line to READS_FILE and then waits until the
# mount goes away. Runs in the foreground until it is unmounted or killed.
import errno
import os
import stat
import sys
import threading

import fuse

fuse.fuse_python_api = (0, 2)

NAME = "/notes.txt"
SIZE = 64


class HungMount(fuse.Fuse):
    def __init__(self, reads, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.reads = reads
        self.never = threading.Event()

    def getattr(self, path):
        st = fuse.Stat()
        st.st_uid = os.getuid()
        st.st_gid = os.getgid()
        if path == "/":
            st.st_mode = stat.S_IFDIR | 0o755
            st.st_nlink = 2
        elif path.count("/") == 1 and path.endswith(".txt"):
            st.st_mode = stat.S_IFREG | 0o644
            st.st_nlink = 1
            st.st_size = SIZE
        else:
            return -errno.ENOENT
        return st

    def readdir(self, path, offset):
        for name in (".", "..", NAME[1:]):
            yield fuse.Direntry(name)

    def open(self, path, flags):
        return 0 if path.count("/") == 1 and path.endswith(".txt") else -errno.ENOENT

    def read(self, path, size, offset):
        with open(self.reads, "a") as out:
            out.write(f"{path} {offset}\n")
        self.never.wait()
        return -errno.EIO


def main():
    mount_point, reads = sys.argv[1], sys.argv[2]
    server = HungMount(reads, version="%prog", usage="", dash_s_do="setsingle")
    server.fuse_args.mountpoint = mount_point
    server.fuse_args.setmod("foreground")
    server.multithreaded = True
    server.main()


if __name__ == "__main__":
    main()
