#!/usr/bin/env python3
"""A stand-in for imsg's rpc mode: JSON-RPC 2.0 lines on stdin and stdout.

Usage: imsg_bridge.py MODE RECORD [ARG]
  serve  : answers watch.subscribe, then sends the messages of the JSON file ARG as
           "message" notifications; answers each "send" with {"success": true}; exits with
           code 3 two seconds after the notifications
  reorder: holds the answer to the first "send" until a second arrives, then answers the
           second before the first
  fail   : answers watch.subscribe, writes three lines to stderr and exits with code 1
  sleeper: answers watch.subscribe, starts a child that sleeps (its pid in ARG) and waits
  mute   : answers watch.subscribe, writes a line to stderr, closes its stdout and sleeps
  chatty : answers watch.subscribe, writes a 1.2 MB line to stderr, then a short one, and exits
           with code 4
  refuse : as serve, but keeps running, and answers the first "send" to chat_id 1 with
           {"success": false, "error": "not registered with iMessage"}
  busy   : as refuse, but answers that send with the JSON-RPC error "Messages is busy"
  hold   : as refuse, but holds the answer to that send (a success) until the next "send"
           has been answered
  flaky  : counts its starts in the file ARG; the third answers watch.subscribe and exits with
           code 3 a moment later, every other one exits with code 2 before it answers
  split  : as busy, but sends the notifications only once the file ARG.go exists, and answers
           the second "send" to chat_id 1 (not the first) with that error, once
  long   : as serve, but first sends three padded "message" notifications: one whose line is
           1048577 bytes (guid OVER, chat_id 45), one after 1,000,000 "x" and 200,000 spaces
           on one line (guid TAIL, chat_id 43), and one whose line is 1048576 bytes (guid EDGE,
           chat_id 44)
  lapse  : as serve (it exits with code 3 two seconds after the notifications), but on its
           first start (counted in the file ARG.starts) it answers the first "send" to chat_id 1
           with the JSON-RPC error "Messages is busy"
Every mode answers "chats.list" with an empty list.
Every request line is appended to RECORD.
"""
import json
import os
import subprocess
import sys
import threading
import time

mode, record = sys.argv[1], sys.argv[2]
arg = sys.argv[3] if len(sys.argv) > 3 else None


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


held = None
refused = False
sends_to_chat_1 = 0
if mode == "lapse":
    starts = int(open(arg + ".starts").read() or "0") + 1 if os.path.exists(arg + ".starts") else 1
    with open(arg + ".starts", "w") as f:
        f.write(str(starts))
    refused = starts > 1
if mode == "flaky":
    starts = int(open(arg).read() or "0") + 1 if os.path.exists(arg) else 1
    with open(arg, "w") as f:
        f.write(str(starts))
    if starts != 3:
        sys.exit(2)
for line in sys.stdin:
    with open(record, "a") as f:
        f.write(line)
    request = json.loads(line)
    method, rid = request.get("method"), request.get("id")
    if method == "watch.subscribe":
        send({"jsonrpc": "2.0", "id": rid, "result": {"subscription": 1}})
        if mode == "long":
            def note(guid, chat):
                return json.dumps({"jsonrpc": "2.0", "method": "message",
                                   "params": {"message": {"id": chat, "guid": guid, "chat_id": chat,
                                                          "sender": "+15552223333", "text": "Padded"}}})
            over, tail, edge = note("OVER", 45), note("TAIL", 43), note("EDGE", 44)
            sys.stdout.write(" " * (1048577 - len(over)) + over + "\n")
            sys.stdout.write("x" * 1_000_000 + " " * 200_000 + tail + "\n")
            sys.stdout.write(" " * (1048576 - len(edge)) + edge + "\n")
            sys.stdout.flush()
        if mode in ("serve", "refuse", "busy", "hold", "split", "long", "lapse") and arg:
            if mode == "split":
                for _ in range(600):
                    if os.path.exists(arg + ".go"):
                        break
                    time.sleep(0.05)
            sys.stdout.write("not json\n")
            for message in json.load(open(arg)):
                send({"jsonrpc": "2.0", "method": "message", "params": {"message": message}})
            if mode in ("serve", "long", "lapse"):
                threading.Timer(2, lambda: os._exit(3)).start()
        elif mode == "flaky":
            threading.Timer(0.2, lambda: os._exit(3)).start()
        elif mode == "fail":
            for text in ["starting", "  reading chat.db ", "permission denied: {} %s chat.db"]:
                sys.stderr.write(text + "\n")
            sys.stderr.flush()
            time.sleep(0.2)
            sys.exit(1)
        elif mode == "chatty":
            sys.stderr.write("x" * 1_200_000 + "\n")
            sys.stderr.flush()
            sys.stderr.write("watch lost: database locked\n")
            sys.stderr.flush()
            sys.exit(4)
        elif mode == "mute":
            sys.stderr.write("lost the Messages database\n")
            sys.stderr.flush()
            sys.stdout.flush()
            os.close(1)
            time.sleep(60)
        elif mode == "sleeper":
            child = subprocess.Popen(["sleep", "300"])
            with open(arg, "w") as f:
                f.write(str(child.pid))
    elif method == "chats.list":
        send({"jsonrpc": "2.0", "id": rid, "result": []})
    elif method == "send":
        answer = {"jsonrpc": "2.0", "id": rid, "result": {"success": True, "echo": request["params"]["text"]}}
        if request["params"].get("chat_id") == 1:
            sends_to_chat_1 += 1
        turn = 2 if mode == "split" else 1
        if mode in ("refuse", "busy", "hold", "split", "lapse") and request["params"].get("chat_id") == 1 and not refused \
                and sends_to_chat_1 == turn:
            refused = True
            if mode == "hold":
                held = answer
                continue
            if mode == "refuse":
                answer = {"jsonrpc": "2.0", "id": rid,
                          "result": {"success": False, "error": "not registered with iMessage"}}
            else:
                answer = {"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": "Messages is busy"}}
        if mode == "reorder" and held is None:
            held = answer
            continue
        send(answer)
        if held is not None:
            send(held)
            held = None
