"""A sibling shell built elsewhere, as plain as the shared device lock allows: exclusive create
with the pid line, a file last written more than 20 s ago deleted and retried at once, 40 ms
between tries, 3 s time-out, delete on release.

    sibling_lock.py signout FOLDER UMASK
        makes FOLDER under UMASK (octal), takes FOLDER/device.lock, writes the stamp in place
        and deletes the lock; exits "busy" if the lock is not taken.
    sibling_lock.py rounds FOLDER GO_FD DONE_FD ROUNDS [UMASK]
        (under UMASK, octal, its lock files made 0666 less the umask) per round reads a byte from GO_FD, waits for the file FOLDER/go-<round>, takes
        FOLDER/shared/device.lock, bumps FOLDER/counter with a read, a pause and a write while
        marking FOLDER/inside exclusively, and writes a byte to DONE_FD ('0': fine, '1': two
        holders at once, '2': lock not taken).
"""

import os
import sys
import time


def take(path, mode=0o600):
    """Takes the lock file at `path`; False after 3 s of a live holder."""
    start = time.monotonic()
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
            os.write(fd, b"%d\n" % os.getpid())
            os.close(fd)
            return True
        except FileExistsError:
            pass
        try:
            if time.time() - os.stat(path).st_mtime > 20:
                try:
                    os.unlink(path)
                except OSError:
                    pass
                continue
        except FileNotFoundError:
            continue
        if time.monotonic() - start >= 3:
            return False
        time.sleep(0.04)


def signout(folder, umask):
    os.umask(umask)
    os.makedirs(folder, exist_ok=True)
    lock = os.path.join(folder, "device.lock")
    # 0666 so that the folder's umask decides the mode, as a plain shell's would.
    if not take(lock, 0o666):
        sys.exit("busy")
    stamp = os.path.join(folder, "signed-out-at")
    try:
        with open(stamp) as f:
            previous = int(f.read().strip())
    except (OSError, ValueError):
        previous = 0
    with open(stamp, "w") as f:
        f.write("%d\n" % max(int(time.time() * 1000), previous + 1))
    os.unlink(lock)


def rounds(folder, go, done, count, umask=None):
    mode = 0o600
    if umask is not None:
        os.umask(umask)
        mode = 0o666
    path = os.path.join(folder, "shared", "device.lock")
    inside, counter = os.path.join(folder, "inside"), os.path.join(folder, "counter")
    for r in range(count):
        os.read(go, 1)
        while not os.path.exists(os.path.join(folder, "go-%d" % r)):
            pass
        outcome = b"0"
        if not take(path, mode):
            outcome = b"2"
        else:
            try:
                os.close(os.open(inside, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
                with open(counter) as f:
                    n = int(f.read() or 0)
                time.sleep(0.003)
                with open(counter, "w") as f:
                    f.write(str(n + 1))
                os.unlink(inside)
            except FileExistsError:
                outcome = b"1"
            os.unlink(path)
        os.write(done, outcome)


def main(argv):
    if len(argv) == 4 and argv[1] == "signout":
        signout(argv[2], int(argv[3], 8))
    elif len(argv) in (6, 7) and argv[1] == "rounds":
        rounds(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), int(argv[6], 8) if len(argv) == 7 else None)
    else:
        sys.exit("usage: sibling_lock.py signout FOLDER UMASK | rounds FOLDER GO_FD DONE_FD ROUNDS [UMASK]")


if __name__ == "__main__":
    main(sys.argv)
