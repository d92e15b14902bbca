"""The machine's one host bench (its tc tree and iptables chains are global):
the lock that the tests and the benchmark scripts share."""

import fcntl
import os
import time

BENCH_LOCK = '/tmp/tavrel-hostbench.lock'


def take_bench(bench_dir, take_down, busy):
    """Waits up to 5 minutes for the lock, else raises busy(message). Hosts that
    a killed run left up are handed to take_down(their bench folder) first.
    Returns the open lock file: the bench is held until it is closed."""
    lock_file = open(BENCH_LOCK, 'a+')
    deadline = time.monotonic() + 300
    while True:
        try:
            fcntl.flock(lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() > deadline:
                lock_file.close()
                raise busy('the host bench stayed busy (lock %s) for 5 minutes' % BENCH_LOCK)
            time.sleep(1)
    lock_file.seek(0)
    previous = lock_file.read().strip()
    if previous and previous != bench_dir and \
            os.path.exists(os.path.join(previous, 'st', 'state.json')):
        take_down(previous)
    lock_file.seek(0)
    lock_file.truncate()
    lock_file.write(bench_dir + '\n')
    lock_file.flush()
    return lock_file
