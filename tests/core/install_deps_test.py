#!/usr/bin/env python3
"""scripts/install-deps and the Node.js check of scripts/check-node, against stand-ins of
node, npm, apt-get, apt-cache and dpkg-query on the PATH.

  install_deps_test.py ROOT

The need comes from the lock files' engines within the release line their package.json
names; a machine whose Node.js is older gets the package sources' nodejs when that is new
enough, and otherwise install-deps --tests stops with the sentence before it installs a
test package or an npm client. install-deps alone installs no test package and asks nothing
of Node.js. The README's fresh-machine line names the need of the committed lock files.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


def tool(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + textwrap.dedent(body))
    os.chmod(path, 0o755)


def machine(folder, node=None, candidate=None):
    """A PATH folder whose node is `node` (none when None), whose package sources offer
    `candidate` as nodejs, where every Debian package counts as installed; each call of
    apt-get and npm is written to calls.log."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    log = os.path.join(folder, "calls.log")
    open(log, "w").close()
    if node:
        tool(bin_dir, "node", f'echo "v{node}"\n')
    policy = os.path.join(folder, "policy")
    with open(policy, "w") as f:
        f.write(f"nodejs:\n  Installed: (none)\n  Candidate: {candidate or '(none)'}\n  Version table:\n")
    tool(bin_dir, "apt-cache", f'[ "$1 $2" = "policy nodejs" ] || exit 1\ncat "{policy}"\n')
    tool(bin_dir, "apt-get", f'echo "apt-get $*" >> "{log}"\n')
    tool(bin_dir, "sudo", '"$@"\n')
    tool(bin_dir, "npm", f'echo "npm $*" >> "{log}"\n')
    tool(bin_dir, "dpkg-query", 'echo "install ok installed"\n')
    # The rest of the commands the scripts use come from the system.
    for name in ("bash", "sh", "python3", "grep", "dirname", "id", "cat", "env"):
        found = shutil.which(name)
        if found and not os.path.exists(os.path.join(bin_dir, name)):
            os.symlink(found, os.path.join(bin_dir, name))
    return {"PATH": bin_dir, "HOME": folder}, log


def run(argv, env):
    return subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)


def locks(folder, line, asks):
    """A package folder whose package.json names `line` and whose lock asks `asks`
    ({package: range})."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "package.json"), "w") as f:
        json.dump({"name": "t", "private": True, "engines": {"node": line}}, f)
    packages = {"": {"name": "t"}}
    for name, ask in asks.items():
        packages["node_modules/" + name] = {"version": "1.0.0", "engines": {"node": ask}}
    with open(os.path.join(folder, "package-lock.json"), "w") as f:
        json.dump({"name": "t", "lockfileVersion": 3, "packages": packages}, f)
    return folder


check_node = os.path.join(ROOT, "scripts", "check-node")
install_deps = os.path.join(ROOT, "scripts", "install-deps")

with tempfile.TemporaryDirectory() as scratch:
    # The need: the highest ask within the named line; asks of older lines and asks only a newer
    # line meets leave it.
    pkg = locks(os.path.join(scratch, "pkg"), ">=20", {
        "old": "^12.20 || >=14.13", "either": "^18 || ^20 || >= 21", "floor": ">= 20.19.0",
        "above": ">=20.21.3 <21", "newer": ">=22.15.0", "star": "6.* || 8.* || >= 10.*", "greater": ">20.20",
    })
    env, _ = machine(os.path.join(scratch, "need"))
    got = run([check_node, "--need", pkg], env)
    check(got.returncode == 0 and got.stdout == "20.21.3 (above asks for it)\n", f"the need: {got.stdout!r} {got.stderr!r}")

    cases = [
        # (name, node, candidate, exit code, standard output, a part of standard error)
        ("new enough", "20.21.3", None, 0, "", ""),
        ("a newer line", "22.1.0", None, 0, "", ""),
        ("older, the sources have one", "18.20.4", "20.22.0-1nodesource1", 0, "nodejs\n", ""),
        ("none, the sources have one", None, "1:22.3.0-1nodesource1", 0, "nodejs\n", ""),
        ("older, the sources too", "20.20.2", "20.20.2-1nodesource1", 1, "",
         "check-node: the test clients need Node.js 20.21.3 or newer (above asks for it in its engines), but this "
         "machine has Node.js 20.20.2 and its package sources offer 20.20.2; add a package source with a newer nodejs "
         "(such as NodeSource's) and run scripts/install-deps --tests, which installs it.\n"),
        ("none, Debian 12's own", None, "18.20.4+dfsg-1~deb12u1", 1, "",
         "but this machine has no Node.js and its package sources offer 18.20.4;"),
        ("none, no source", None, None, 1, "", "its package sources offer none;"),
    ]
    for name, node, offered, code, out, err in cases:
        env, _ = machine(os.path.join(scratch, re.sub(r"\W+", "-", name)), node, offered)
        got = run([check_node, pkg], env)
        check(got.returncode == code and got.stdout == out and err in got.stderr,
              f"{name}: exit {got.returncode}, out {got.stdout!r}, err {got.stderr!r}")
        installed = run([check_node, "--installed", pkg], env)
        check(installed.returncode == (0 if code == 0 and out == "" else 1) and installed.stdout + installed.stderr == "",
              f"{name} --installed: exit {installed.returncode}, {installed.stdout!r} {installed.stderr!r}")

    # install-deps --tests on Debian 12's own Node.js stops before any test package or npm
    # client; install-deps alone asks nothing of Node.js.
    env, log = machine(os.path.join(scratch, "debian"), "18.20.4", "18.20.4+dfsg-1~deb12u1")
    got = run([install_deps, "--tests"], env)
    calls = open(log).read()
    need, who = run([check_node, "--need"], env).stdout.strip().split(" ", 1)
    check(got.returncode == 1 and got.stderr ==
          f"install-deps: the test clients need Node.js {need} or newer ({who[1:-1]} in its engines), "
          "but this machine has Node.js 18.20.4 and its package sources offer 18.20.4; add a package source with a "
          "newer nodejs (such as NodeSource's) and run scripts/install-deps --tests again.\n",
          f"install-deps --tests on Node.js 18: exit {got.returncode}, {got.stderr!r}")
    check(calls == "apt-get update -qq\n", f"install-deps --tests on Node.js 18 went on: {calls!r}")
    open(log, "w").close()
    got = run([install_deps], env)
    calls = open(log).read()
    check(got.returncode == 0 and calls == "", f"install-deps on Node.js 18: exit {got.returncode}, {got.stderr!r}, {calls!r}")

    # Where the sources have a new enough nodejs, install-deps --tests installs it, then the clients.
    env, log = machine(os.path.join(scratch, "nodesource"), None, "22.3.0-1nodesource1")
    got = run([install_deps, "--tests"], env)
    calls = open(log).read().splitlines()
    check(got.returncode == 0, f"install-deps --tests with NodeSource: exit {got.returncode}, {got.stderr!r}")
    check(calls[:2] == ["apt-get update -qq", "apt-get install -y -qq --no-install-recommends nodejs"],
          f"install-deps --tests with NodeSource: {calls}")

    got = run([install_deps, "--test"], env)
    check(got.returncode == 2 and "usage: scripts/install-deps [--tests]" in got.stderr, f"a wrong flag: {got.stderr!r}")

    # The README's fresh-machine line names what the committed lock files need.
    env, _ = machine(os.path.join(scratch, "committed"))
    need = run([check_node, "--need"], env).stdout.split(" ")[0]
    readme = open(os.path.join(ROOT, "README.md")).read()
    check(re.match(r"^\d+\.\d+\.\d+$", need) is not None and f"Node.js {need} or newer" in readme,
          f"the README names no \"Node.js {need} or newer\"")

if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
print("install-deps and check-node: every case passes")
