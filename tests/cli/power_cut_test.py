#!/usr/bin/env python3
"""Power cuts under a running job.

The data folder is an ext4 file system in a loop file. While tavrel-copy
copies into it, the file system is aborted (mount -o remount,abort): from
that moment nothing more reaches its disk, as in a power cut, and mounting it
again keeps only what was committed. After every cut:
  - every block that the job file records holds the source's bytes;
  - the records lost are at most those of the last tick: every record that the
    job file held one tick and one sync before the cut is still there;
  - a resume completes the file byte for byte.

Usage: power_cut_test.py TAVREL_COPY [CUTS] [SEED]
Exit codes: 0 passed, 77 skipped (not root, no loop device), else failed.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from kill_program import kill_program

TICK = 0.5
# One tick, and the sync that the tick asked for, which may still be at the
# disk when the cut comes.
ALLOWED_LAG = 2 * TICK
BLOCK_KB = 64
SOURCE_SIZE = 96 << 20


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, **kwargs)


def recorded_blocks(ini_path, size, block):
    """Offsets that the job file records with their planned length."""
    try:
        with open(ini_path, "rb") as f:
            text = f.read().decode("latin-1")
    except FileNotFoundError:
        return set()
    done = set()
    for match in re.finditer(r"^Ofs_(\d+)=(\d+)\r?$", text, re.M):
        offset, length = int(match.group(1)), int(match.group(2))
        if offset % block == 0 and length == min(block, size - offset):
            done.add(offset)
    return done


class Sampler(threading.Thread):
    """Counts the records in the job file every 20 ms, as the page cache
    shows them: what the program has appended, on the disk or not."""

    def __init__(self, ini_path, size, block):
        super().__init__(daemon=True)
        self.ini_path, self.size, self.block = ini_path, size, block
        self.samples = []  # (time, offsets)
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            now = time.monotonic()
            self.samples.append((now, recorded_blocks(self.ini_path, self.size, self.block)))
            time.sleep(0.02)

    def before(self, moment):
        """The records of the last sample taken before `moment`."""
        found = set()
        for when, offsets in self.samples:
            if when <= moment:
                found = offsets
        return found


def main():
    copy = sys.argv[1]
    cuts = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.randrange(1 << 30)
    if os.geteuid() != 0:
        print("SKIP: needs root to mount a loop file system")
        return 77
    if not os.path.exists("/dev/loop-control") or not shutil.which("mkfs.ext4"):
        print("SKIP: no loop devices or no mkfs.ext4")
        return 77
    print(f"seed {seed}, {cuts} cuts")
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="tavrel-power-")
    mnt = os.path.join(work, "mnt")
    image = os.path.join(work, "ext4.img")
    os.mkdir(mnt)
    source = os.path.join(work, "disk.img")
    with open(source, "wb") as f:
        f.write(rng.randbytes(SOURCE_SIZE))
    with open(source, "rb") as f:
        source_bytes = f.read()
    block = BLOCK_KB * 1024
    ini = os.path.join(mnt, "tavrel.ini")
    tmp = os.path.join(mnt, "disk.img.tmp")
    mounted = False
    failures = 0
    try:
        run("truncate", "-s", "256M", image)
        run("mkfs.ext4", "-q", "-F", image)
        # How long a whole copy takes here, to cut anywhere within one.
        run("mount", "-o", "loop", image, mnt)
        mounted = True
        start = time.monotonic()
        run(copy, "--data", mnt, "-q", "-b", str(BLOCK_KB), "-p", "0", source)
        whole = time.monotonic() - start
        os.unlink(os.path.join(mnt, "disk.img"))
        print(f"a whole copy takes {whole:.2f} s")

        for cut in range(cuts):
            # Every cut starts a job afresh.
            at = rng.uniform(0.05, 0.95) * whole
            sampler = Sampler(ini, SOURCE_SIZE, block)
            sampler.start()
            child = subprocess.Popen([copy, "--data", mnt, "-q", "-b", str(BLOCK_KB), "-p", "0",
                                      source], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(at)
            moment = time.monotonic()
            run("mount", "-o", "remount,abort", mnt)
            sampler.stop.set()
            sampler.join()
            kill_program(child)
            run("umount", mnt)
            mounted = False
            run("mount", "-o", "loop", image, mnt)
            mounted = True

            kept = recorded_blocks(ini, SOURCE_SIZE, block)
            must = sampler.before(moment - ALLOWED_LAG)
            seen = sampler.before(moment)
            # A job that completed before the cut erased its records on purpose
            # (after its final name was synced).
            finished = os.path.exists(os.path.join(mnt, "disk.img"))
            problems = []
            lost = set() if finished else must - kept
            if lost:
                problems.append(f"{len(lost)} records older than a tick were lost")
            # A cut between the rename and the erase of the section leaves the
            # records with the finished file, which holds their data.
            holder = tmp if os.path.exists(tmp) else (os.path.join(mnt, "disk.img")
                                                      if finished else None)
            if holder:
                with open(holder, "rb") as f:
                    data = f.read()
                wrong = [o for o in kept if data[o:o + block] != source_bytes[o:o + block]]
            else:
                wrong = sorted(kept)
            if wrong:
                problems.append(f"{len(wrong)} records without their data")
            if finished and kept and not os.path.exists(tmp):
                # The next run sees that the job was finished and erases it.
                result = subprocess.run([copy, "--data", mnt, "-q", "-b", str(BLOCK_KB), "-p",
                                         "0", source], capture_output=True, text=True)
                if result.returncode != 0:
                    problems.append(f"the run after a finished job exited {result.returncode}: "
                                    f"{result.stderr.strip()}")
                if recorded_blocks(ini, SOURCE_SIZE, block):
                    problems.append("the run after a finished job left its records")
            print(f"cut {cut + 1} at {at:.2f} s: {len(seen)} records appended, "
                  f"{len(must)} older than a tick, {len(kept)} kept"
                  + (", file already finished" if finished else "")
                  + ("" if not problems else ": " + "; ".join(problems)))

            # The resume completes the file byte for byte.
            if not finished:
                result = subprocess.run([copy, "--data", mnt, "-q", "-b", str(BLOCK_KB), "-p", "0",
                                         source], capture_output=True, text=True)
                if result.returncode != 0:
                    problems.append(f"the resume exited {result.returncode}: {result.stderr.strip()}")
            with open(os.path.join(mnt, "disk.img"), "rb") as f:
                if f.read() != source_bytes:
                    problems.append("the resumed file differs from the source")
            if problems:
                failures += 1
                print("  FAILED: " + "; ".join(problems))
            for name in ("disk.img", "disk.img.tmp", "tavrel.ini"):
                if os.path.exists(os.path.join(mnt, name)):
                    os.unlink(os.path.join(mnt, name))
    finally:
        if mounted:
            subprocess.run(["umount", "-l", mnt])
        shutil.rmtree(work, ignore_errors=True)
    print(f"{failures} of {cuts} cuts failed" if failures else f"all {cuts} cuts held")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
