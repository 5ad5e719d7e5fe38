#!/usr/bin/env python3
"""A stand-in for the Raft CLI, working in the folder DIR.

Usage: raft_cli.py DIR --profile SLUG WORDS...
Every call appends {"argv", "profile", "stdin"} as one JSON line to DIR/calls.jsonl.
  profile show  : exits with the code in DIR/profile-exit, else 0.
  message check : prints DIR/pending, else "No new messages.".
  message send  : the reply is on stdin; fails (exit 1) once while DIR/send-fails exists,
                  else appends it as a JSON line to DIR/sent.jsonl.
  agent bridge  : writes {"argv", "env"} to DIR/bridge.json; exits with the code in
                  DIR/bridge-exit when that exists; otherwise, whenever DIR/go appears (a JSON
                  list of event ids), posts one wake per id at once, concurrently, to its
                  --wake-channel-endpoint with the token of RAFT_CHANNEL_TOKEN, and appends
                  each answer {"id", "status", "body"} to DIR/wakes.jsonl.
Any other call fails with exit 64.
"""
import json
import os
import sys
import threading
import time
import urllib.error
import urllib.request


def append_line(path, value):
    with open(path, "a") as f:
        f.write(json.dumps(value) + "\n")


def post_wake(endpoint, token, event_id, out):
    request = urllib.request.Request(endpoint, data=json.dumps({"eventId": event_id}).encode(), method="POST",
                                     headers={"x-raft-bridge-token": token, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            status, body = answer.status, answer.read().decode()
    except urllib.error.HTTPError as e:
        status, body = e.code, e.read().decode()
    except Exception as e:  # noqa: BLE001 - recorded for the test to see
        status, body = 0, str(e)
    append_line(out, {"id": event_id, "status": status, "body": body})


def bridge(folder, argv):
    env = {k: os.environ.get(k) for k in ("RAFT_PROFILE", "RAFT_CHANNEL_TOKEN")}
    with open(os.path.join(folder, "bridge.json.tmp"), "w") as f:
        json.dump({"argv": argv, "env": env}, f)
    os.replace(os.path.join(folder, "bridge.json.tmp"), os.path.join(folder, "bridge.json"))
    exit_file = os.path.join(folder, "bridge-exit")
    if os.path.exists(exit_file):
        sys.exit(int(open(exit_file).read().strip() or "0"))
    endpoint = argv[argv.index("--wake-channel-endpoint") + 1]
    go = os.path.join(folder, "go")
    while True:
        if os.path.exists(go):
            ids = json.load(open(go))
            os.remove(go)
            threads = [threading.Thread(target=post_wake,
                                        args=(endpoint, env["RAFT_CHANNEL_TOKEN"], i, os.path.join(folder, "wakes.jsonl")))
                       for i in ids]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        time.sleep(0.02)


def main():
    folder, argv = sys.argv[1], sys.argv[2:]
    words = " ".join(argv[2:]) if len(argv) >= 2 and argv[0] == "--profile" else ""
    stdin = sys.stdin.read() if words.startswith("message send") or words.startswith("reply") else ""
    append_line(os.path.join(folder, "calls.jsonl"),
                {"argv": argv, "profile": os.environ.get("RAFT_PROFILE"), "stdin": stdin})
    if words == "profile show":
        path = os.path.join(folder, "profile-exit")
        sys.exit(int(open(path).read().strip()) if os.path.exists(path) else 0)
    if words == "message check":
        path = os.path.join(folder, "pending")
        sys.stdout.write(open(path).read() if os.path.exists(path) else "No new messages.\n")
        return
    if words.startswith("message send") or words.startswith("reply"):
        fails = os.path.join(folder, "send-fails")
        if os.path.exists(fails):
            os.remove(fails)
            sys.exit(1)
        append_line(os.path.join(folder, "sent.jsonl"), {"argv": argv, "text": stdin})
        return
    if words.startswith("agent bridge"):
        bridge(folder, argv)
        return
    sys.exit(64)


if __name__ == "__main__":
    main()
