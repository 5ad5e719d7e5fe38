#!/usr/bin/python3
# A stand-in for the `docker` and `podman` command-line programs: installed under either
# name first on PATH, it records each run (argv and standard input) and answers by the first
# rule whose argument prefix matches. FAKE_ENGINE_DIR names the folder of `rules.json` and
# of the `calls.jsonl` record.
#
# A rule: {"args": [prefix...], "stdout": text, "stdout_file": path, "stdout_bytes": n,
#          "stderr": text, "stderr_bytes": n, "exit": n, "sleep": seconds, "echo": true,
#          "bridge": true, "times": n}
# "echo" copies standard input to standard output while it is still being read; "bridge"
# runs the `-c` script of an exec with python3 on this host, standard input passed on, so
# the real desktop bridge acts on the test's X display; "times" retires the rule after that
# many matches (its count kept in the folder); "child" leaves a `sleep 60` of its own
# running, its pid in `child.pid`.
import json, os, subprocess, sys, time

state = os.environ["FAKE_ENGINE_DIR"]
args = sys.argv[1:]
program = os.path.basename(sys.argv[0])


def record(stdin_bytes):
    entry = {"program": program, "argv": args, "stdin_size": len(stdin_bytes), "pid": os.getpid(), "t": time.time()}
    if len(stdin_bytes) <= 65536:
        entry["stdin"] = stdin_bytes.decode("utf-8", "replace")
    with open(os.path.join(state, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def matching_rule():
    with open(os.path.join(state, "rules.json")) as f:
        rules = json.load(f)
    for index, rule in enumerate(rules):
        prefix = rule.get("args", [])
        if args[:len(prefix)] != prefix:
            continue
        if "times" in rule:
            counter = os.path.join(state, "count-%d" % index)
            used = int(open(counter).read()) if os.path.exists(counter) else 0
            if used >= rule["times"]:
                continue
            with open(counter, "w") as f:
                f.write(str(used + 1))
        return rule
    return {"stderr": "Error: the fake engine has no rule for this command", "exit": 125}


rule = matching_rule()
if rule.get("child"):
    helper = subprocess.Popen(["sleep", "60"])
    with open(os.path.join(state, "child.pid"), "w") as f:
        f.write(str(helper.pid))
if rule.get("echo"):
    total = bytearray()
    while True:
        block = sys.stdin.buffer.read1(65536)
        if not block:
            break
        total += block
        sys.stdout.buffer.write(block)
        sys.stdout.buffer.flush()
    record(bytes(total))
elif rule.get("bridge"):
    script = args[args.index("-c") + 1]
    data = sys.stdin.buffer.read()
    record(data)
    env = dict(os.environ)
    env["HOME"] = os.path.join(state, "home")
    env["QUONVELLI_COMPUTER_HOME"] = ""
    done = subprocess.run(["/usr/bin/python3", "-c", script], input=data, stdout=subprocess.PIPE, env=env)
    sys.stdout.buffer.write(done.stdout)
else:
    record(sys.stdin.buffer.read() if not sys.stdin.isatty() else b"")
if "sleep" in rule:
    time.sleep(rule["sleep"])
if "stdout_file" in rule:
    sys.stdout.buffer.write(open(rule["stdout_file"], "rb").read())
if "stdout" in rule:
    sys.stdout.write(rule["stdout"])
if "stdout_bytes" in rule:
    chunk = b"x" * 1048576
    left = rule["stdout_bytes"]
    while left > 0:
        sys.stdout.buffer.write(chunk[:min(left, len(chunk))])
        left -= min(left, len(chunk))
if "stderr" in rule:
    sys.stderr.write(rule["stderr"])
if "stderr_bytes" in rule:
    sys.stderr.write("e" * (rule["stderr_bytes"] - 4) + "TAIL")
sys.stdout.flush()
sys.exit(rule.get("exit", 0))
