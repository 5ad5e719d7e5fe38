#!/usr/bin/env python3
"""Reads and writes vault.enc with Python's own AES-GCM, apart from the program's code.

  aesgcm_peer.py read KEY_B64 FILE          prints the plaintext
  aesgcm_peer.py write KEY_B64 FILE TEXT    writes 0x01, a fresh nonce, ciphertext and tag
"""
import base64
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main():
    mode, key = sys.argv[1], base64.b64decode(sys.argv[2])
    path = sys.argv[3]
    if mode == "read":
        data = open(path, "rb").read()
        if data[0] != 1:
            sys.exit("bad version")
        sys.stdout.write(AESGCM(key).decrypt(data[1:13], data[13:], None).decode("utf-8"))
    else:
        nonce = os.urandom(12)
        sealed = AESGCM(key).encrypt(nonce, sys.argv[4].encode("utf-8"), None)
        open(path, "wb").write(b"\x01" + nonce + sealed)


main()
