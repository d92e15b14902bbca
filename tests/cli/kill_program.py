"""SIGKILL for a tavrel-copy started by a test, and a wait for its program.

The process started only relays the exit code of its program, a child of
it, which dies of the same kill a moment later: a test that looks at the
data folder, or unmounts it, right after the kill waits for that too.
"""
import os
import time


def kill_program(process):
    """Kills `process` (a subprocess.Popen) and waits until its children
    have ended too."""
    children = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == process.pid:
                children.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    def alive(pid):
        # Its files are let go of once its last thread has ended: a zombie
        # whose other threads are still on their way out holds them yet.
        # Whoever reaps it does not matter.
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            return state != "Z" or len(os.listdir(f"/proc/{pid}/task")) > 1
        except (OSError, IndexError):
            return False

    process.kill()
    process.wait()
    deadline = time.monotonic() + 60
    while any(alive(pid) for pid in children):
        if time.monotonic() > deadline:
            raise RuntimeError(f"the program of process {process.pid} outlived it")
        time.sleep(0.01)
