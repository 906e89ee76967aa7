#!/usr/bin/env python3
"""Runs one end-to-end test inside its own test environment (see README.md).

    run.py tests/e2e/test_x.py [TestCase.test_name ...]   a unittest module
    run.py --exec CMD [ARGS...]                            any command (a gtest binary)

The exit status is the test's. Each run gets fresh mount, network and PID namespaces, so runs
in parallel never see each other; everything started inside ends with the run.
"""

import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# This folder holds a module named "platform"; keep the standard library's one first.
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != HERE] + [HERE]

INSIDE = "VELTO_E2E_INSIDE"


def usage():
    print(__doc__.strip(), file=sys.stderr)
    return 2


def enter_namespaces(argv):
    os.environ[INSIDE] = "1"
    # --kill-child: if this process dies (a ctest time-out), the namespace's first process gets
    # SIGKILL and the kernel ends everything else in the PID namespace with it.
    cmd = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
           "--propagation", "private", sys.executable, os.path.abspath(__file__)] + argv
    try:
        os.execvp("unshare", cmd)
    except OSError as e:
        print("run.py: cannot run unshare: %s" % e, file=sys.stderr)
        return 125


def run_module(path, names):
    import importlib.util
    import unittest
    import harness
    path = os.path.abspath(path)
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[name] = mod
    spec.loader.exec_module(mod)
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromNames(names, mod) if names else loader.loadTestsFromModule(mod)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(suite)
    harness.after_run()
    if result.testsRun == 0:
        print("run.py: no test ran in " + path, file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


def run_exec(cmd, env):
    import subprocess
    try:
        p = subprocess.Popen(cmd, env=env.env)
    except OSError as e:
        print("run.py: cannot start %s: %s" % (cmd[0], e), file=sys.stderr)
        return 127
    while True:
        try:
            rc = p.wait()
            break
        except KeyboardInterrupt:
            p.send_signal(signal.SIGINT)
    return 128 - rc if rc < 0 else rc


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        return usage()
    if os.environ.get(INSIDE) != "1":
        return enter_namespaces(argv)
    # As the namespace's first process, signals without a handler would be ignored.
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda n, f: sys.exit(128 + n))

    import environment
    import harness
    exec_mode = argv[0] == "--exec"
    if exec_mode and len(argv) < 2:
        return usage()
    with environment.Environment(control=True) as env:
        harness.ENV = env
        # Python tests and their helpers read the same variables that children get.
        os.environ.clear()
        os.environ.update(env.env)
        if exec_mode:
            return run_exec(argv[1:], env)
        return run_module(argv[0], argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
