"""Mints one JSON Web Token with PyJWT, an implementation independent of the program's.

Usage: mint_jwt.py KEY_PEM_FILE ALGORITHM KID CLAIMS_JSON
The token goes to standard output. For HS256 the key file's bytes are the shared secret.
"""
import json
import sys

import jwt

key_file, algorithm, kid, claims = sys.argv[1:5]
with open(key_file, "rb") as f:
    key = f.read()
headers = {"kid": kid} if kid else None
sys.stdout.write(jwt.encode(json.loads(claims), key, algorithm=algorithm, headers=headers))
