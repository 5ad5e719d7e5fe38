#!/usr/bin/python3
"""A bot browser that answers its DevTools pipe (commands on descriptor 3, answers and events
on descriptor 4, NUL-ended JSON texts) until a page runs the script "'stop reading'". It
answers that script, then, given --flood N, sends N paused requests of the page, and stops
reading its commands for good, so the pipe to it fills; given --exit, it ends at that script
instead, without answering. Other arguments (Chromium's) are ignored."""

import json
import os
import sys
import time


def main():
    flood = 0
    if "--flood" in sys.argv:
        flood = int(sys.argv[sys.argv.index("--flood") + 1])
    commands = os.fdopen(3, "rb", buffering=0)
    answers = os.fdopen(4, "wb", buffering=0)

    def put(message):
        answers.write(json.dumps(message).encode() + b"\0")

    buffer = b""
    while True:
        chunk = commands.read(65536)
        if not chunk:
            return
        buffer += chunk
        while b"\0" in buffer:
            text, buffer = buffer.split(b"\0", 1)
            message = json.loads(text)
            method = message.get("method", "")
            result = {}
            if method == "Target.createTarget":
                result = {"targetId": "page-1"}
            elif method == "Target.attachToTarget":
                result = {"sessionId": "session-1"}
            elif method == "Runtime.evaluate":
                expression = message["params"]["expression"]
                result = {"result": {"type": "string", "value": expression[:40]}}
            stopping = method == "Runtime.evaluate" and message["params"]["expression"] == "'stop reading'"
            if stopping and "--exit" in sys.argv:
                return
            put({"id": message["id"], "result": result})
            if stopping:
                for n in range(flood):
                    put({"method": "Fetch.requestPaused", "sessionId": "session-1",
                         "params": {"requestId": "paused-%d" % n, "resourceType": "Image",
                                    "request": {"url": "data:,%d" % n}}})
                while True:
                    time.sleep(3600)


if __name__ == "__main__":
    main()
