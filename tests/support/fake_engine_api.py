#!/usr/bin/python3
# A stand-in for the Docker Engine API on a Unix socket, so the real `docker` command-line
# program is the peer: it answers the ping, container inspect, start, stop and exec. An exec
# runs its command on this host (the desktop bridge under the test's X display) over the
# hijacked stream: raw standard input in, 8-byte-framed standard output and error out.
#
#   fake_engine_api.py SOCKET STATE_DIR
#
# STATE_DIR/containers.json maps a container name to its inspection record (the `State` is
# changed by start and stop); every request is appended to STATE_DIR/requests.jsonl.
import json, os, socketserver, struct, subprocess, sys, threading, uuid
from http.server import BaseHTTPRequestHandler

SOCKET, STATE = sys.argv[1], sys.argv[2]
API = "1.41"
lock = threading.Lock()
execs = {}


def containers():
    with open(os.path.join(STATE, "containers.json")) as f:
        return json.load(f)


def save(records):
    with open(os.path.join(STATE, "containers.json"), "w") as f:
        json.dump(records, f)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        with lock, open(os.path.join(STATE, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "body": body}) + "\n")

    def answer(self, status, value=None):
        data = b"" if value is None else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Api-Version", API)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        size = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(size).decode() if size else ""

    def route(self):
        path = self.path.split("?")[0]
        parts = [p for p in path.split("/") if p]
        if parts and parts[0].startswith("v1."):
            parts = parts[1:]
        return parts

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self.record("")
        parts = self.route()
        if parts == ["_ping"]:
            self.send_response(200)
            self.send_header("Api-Version", API)
            self.send_header("Content-Length", "2")
            self.end_headers()
            if self.command == "GET":
                self.wfile.write(b"OK")
            return
        if len(parts) == 3 and parts[0] == "containers" and parts[2] == "json":
            record = containers().get(parts[1])
            if record is None:
                return self.answer(404, {"message": "No such container: " + parts[1]})
            return self.answer(200, record)
        if len(parts) == 3 and parts[0] == "exec" and parts[2] == "json":
            run = execs.get(parts[1], {})
            return self.answer(200, {"ID": parts[1], "Running": False, "ExitCode": run.get("code", 0)})
        self.answer(404, {"message": "page not found"})

    def do_POST(self):
        body = self.body()
        self.record(body)
        parts = self.route()
        if len(parts) == 3 and parts[0] == "containers" and parts[2] in ("start", "stop"):
            records = containers()
            if parts[1] not in records:
                return self.answer(404, {"message": "No such container: " + parts[1]})
            records[parts[1]]["State"]["Running"] = parts[2] == "start"
            save(records)
            return self.answer(204)
        if len(parts) == 3 and parts[0] == "containers" and parts[2] == "exec":
            if parts[1] not in containers():
                return self.answer(404, {"message": "No such container: " + parts[1]})
            exec_id = uuid.uuid4().hex
            execs[exec_id] = {"config": json.loads(body)}
            return self.answer(201, {"Id": exec_id})
        if len(parts) == 3 and parts[0] == "exec" and parts[2] == "start":
            return self.hijack(parts[1])
        self.answer(404, {"message": "page not found"})

    def hijack(self, exec_id):
        config = execs[exec_id]["config"]
        self.send_response(101)
        self.send_header("Content-Type", "application/vnd.docker.multiplexed-stream")
        self.send_header("Connection", "Upgrade")
        self.send_header("Upgrade", "tcp")
        self.send_header("Api-Version", API)
        self.end_headers()
        self.wfile.flush()
        env = dict(os.environ)
        env["HOME"] = os.path.join(STATE, "home")
        env["QUONVELLI_COMPUTER_HOME"] = ""
        child = subprocess.Popen(["/usr/bin/python3"] + config["Cmd"][1:], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

        def pump_in():
            while True:
                block = self.connection.recv(65536)
                if not block:
                    break
                child.stdin.write(block)
            child.stdin.close()

        feeder = threading.Thread(target=pump_in, daemon=True)
        feeder.start()
        out, err = child.communicate() if False else (child.stdout.read(), child.stderr.read())
        execs[exec_id]["code"] = child.wait()
        for stream, data in ((1, out), (2, err)):
            if data:
                self.connection.sendall(struct.pack(">BxxxL", stream, len(data)) + data)
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        request, _ = self.socket.accept()
        return request, ("local", 0)


if os.path.exists(SOCKET):
    os.remove(SOCKET)
server = Server(SOCKET, Handler)
print("ready", flush=True)
server.serve_forever()
