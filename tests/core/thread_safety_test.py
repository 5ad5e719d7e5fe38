#!/usr/bin/env python3
"""clang's thread-safety analysis sees through qv::Mutex: each case compiles a small use of
app/core/mutex.h and expects it accepted, or refused with the analysis's own words."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = sys.argv[1]
CLANG = shutil.which("clang++") or shutil.which("clang++-14")

PRELUDE = """
#include "app/core/mutex.h"
struct Box {
  qv::Mutex mu;
  qv::CondVar cv;
  int n GUARDED_BY(mu) = 0;
  bool ready GUARDED_BY(mu) = false;
  void bump_locked() REQUIRES(mu) { ++n; }
  void bump() EXCLUDES(mu) { qv::MutexLock lock(mu); ++n; }
};
struct Table {
  qv::SharedMutex mu;
  int n GUARDED_BY(mu) = 0;
};
"""

CASES = [
    ("a read under MutexLock", "int f(Box& b) { qv::MutexLock l(b.mu); return b.n; }", None),
    ("a read without the lock", "int f(Box& b) { return b.n; }", "requires holding mutex 'b.mu'"),
    ("a write after the lock's scope", "void f(Box& b) { { qv::MutexLock l(b.mu); } b.n = 1; }",
     "requires holding mutex 'b.mu' exclusively"),
    ("a REQUIRES call under the lock", "void f(Box& b) { qv::MutexLock l(b.mu); b.bump_locked(); }", None),
    ("a REQUIRES call without it", "void f(Box& b) { b.bump_locked(); }", "requires holding mutex 'b.mu'"),
    ("an EXCLUDES call with it held", "void f(Box& b) { qv::MutexLock l(b.mu); b.bump(); }",
     "cannot call function 'bump' while mutex 'b.mu' is held"),
    ("a read inside MutexUnlock", "int f(Box& b) { qv::MutexLock l(b.mu); qv::MutexUnlock u(b.mu); return b.n; }",
     "requires holding mutex 'b.mu'"),
    ("a read after MutexUnlock's scope",
     "int f(Box& b) { qv::MutexLock l(b.mu); { qv::MutexUnlock u(b.mu); } return b.n; }", None),
    ("a wait with a checked predicate",
     "int f(Box& b) { qv::MutexLock l(b.mu); b.cv.wait(b.mu, [&]() REQUIRES(b.mu) { return b.ready; }); return b.n; }",
     None),
    ("a wait without the lock", "void f(Box& b) { b.cv.wait(b.mu); }", "requires holding mutex 'b.mu'"),
    ("a predicate that does not say it runs under the lock",
     "void f(Box& b) { qv::MutexLock l(b.mu); b.cv.wait(b.mu, [&] { return b.ready; }); }",
     "requires holding mutex 'b.mu'"),
    ("a read under ReaderLock", "int f(Table& t) { qv::ReaderLock l(t.mu); return t.n; }", None),
    ("a write under ReaderLock", "void f(Table& t) { qv::ReaderLock l(t.mu); t.n = 1; }",
     "requires holding shared mutex 't.mu' exclusively"),
    ("a write under WriterLock", "void f(Table& t) { qv::WriterLock l(t.mu); t.n = 1; }", None),
    ("a read after ReaderLock's scope", "int f(Table& t) { { qv::ReaderLock l(t.mu); } return t.n; }",
     "requires holding shared mutex 't.mu'"),
]


def main():
    if not CLANG:
        sys.exit("clang++ is missing (scripts/install-deps --tests installs it)")
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, (name, body, refusal) in enumerate(CASES):
            src = os.path.join(tmp, f"case{i}.cpp")
            with open(src, "w") as f:
                f.write(PRELUDE + body + "\n")
            p = subprocess.run([CLANG, "-std=c++20", "-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety",
                                "-I", ROOT, src], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if refusal is None and p.returncode != 0:
                failures.append(f"{name}: refused\n{p.stdout}")
            elif refusal is not None and (p.returncode == 0 or refusal not in p.stdout):
                failures.append(f"{name}: expected a refusal saying \"{refusal}\", got rc {p.returncode}\n{p.stdout}")
    for f in failures:
        print("FAILED", f)
    print(f"{len(CASES) - len(failures)} of {len(CASES)} cases as expected")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
