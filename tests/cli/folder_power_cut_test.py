#!/usr/bin/env python3
"""Power cuts under a running folder run.

The data folder is an ext4 file system in a loop file. While tavrel-copy
copies a folder of files into it, the file system is aborted (mount -o
remount,abort): from that moment nothing more reaches its disk, as in a power
cut, and mounting it again keeps only what was committed. After every cut:
  - every file in place in the data folder holds its source's bytes;
  - the same command goes on: it exits 0, reads no file that was in place
    again (each is skipped), and every file ends byte for byte.

Usage: folder_power_cut_test.py TAVREL_COPY [CUTS] [SEED]
Exit codes: 0 passed, 77 skipped (not root, no loop device), else failed.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

from kill_program import kill_program

BLOCK_KB = 16


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, **kwargs)


def make_tree(root, rng):
    """A folder of many small files and a few of many blocks, in sub-folders."""
    tree = {}
    for i in range(120):
        size = 6 << 20 if i % 30 == 0 else rng.randrange(0, 200 << 10)
        rel = f"d{i % 5}/sub{i % 3}/f{i}.bin"
        data = rng.randbytes(size)
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
        tree[rel] = data
    return tree


def file_ends(out):
    ends = {}
    for line in out.splitlines():
        if line.startswith("file-end "):
            fate, rel = line[len("file-end "):].split("\t")[:2]
            ends[rel] = fate
    return ends


def main():
    copy = sys.argv[1]
    cuts = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.randrange(1 << 30)
    if os.geteuid() != 0:
        print("SKIP: needs root to mount a loop file system")
        return 77
    if not os.path.exists("/dev/loop-control") or not shutil.which("mkfs.ext4"):
        print("SKIP: no loop devices or no mkfs.ext4")
        return 77
    print(f"seed {seed}, {cuts} cuts")
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="tavrel-folder-power-")
    mnt = os.path.join(work, "mnt")
    image = os.path.join(work, "ext4.img")
    os.mkdir(mnt)
    source = os.path.join(work, "src", "tree")
    tree = make_tree(source, rng)
    command = [copy, "--data", mnt, "--events", "-b", str(BLOCK_KB), "-p", "0", source, source]
    mounted = False
    failures = 0
    try:
        run("truncate", "-s", "256M", image)
        run("mkfs.ext4", "-q", "-F", image)
        run("mount", "-o", "loop", image, mnt)
        mounted = True
        start = time.monotonic()
        run(*command, stdout=subprocess.DEVNULL)
        whole = time.monotonic() - start
        shutil.rmtree(os.path.join(mnt, "tree"))
        print(f"a whole copy takes {whole:.2f} s")

        for cut in range(cuts):
            at = rng.uniform(0.05, 0.8) * whole
            child = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            time.sleep(at)
            run("mount", "-o", "remount,abort", mnt)
            kill_program(child)
            run("umount", mnt)
            mounted = False
            run("mount", "-o", "loop", image, mnt)
            mounted = True

            problems = []
            in_place = set()
            for rel, data in tree.items():
                path = os.path.join(mnt, "tree", rel)
                if os.path.exists(path):
                    in_place.add(rel)
                    with open(path, "rb") as f:
                        if f.read() != data:
                            problems.append(f"{rel} is in place but not whole")
            if len(in_place) == len(tree) and not re.search(
                    r"^\[Job_", open(os.path.join(mnt, "tavrel.ini")).read()
                    if os.path.exists(os.path.join(mnt, "tavrel.ini")) else "", re.M):
                # The run completed before the cut: nothing is left to go on with.
                print(f"cut {cut + 1} at {at:.2f} s: the folder was complete"
                      + ("" if not problems else ": " + "; ".join(problems)))
                failures += 1 if problems else 0
                shutil.rmtree(os.path.join(mnt, "tree"), ignore_errors=True)
                continue
            result = subprocess.run(command, capture_output=True, text=True)
            if result.returncode != 0:
                problems.append(f"the resume exited {result.returncode}: "
                                f"{result.stderr.strip()[-300:]}")
            ends = file_ends(result.stdout)
            started = set(re.findall(r"^file \d+ of \d+ (.*)$", result.stdout, re.M))
            again = sorted(in_place & started)
            if again:
                problems.append(f"{len(again)} files in place were read again: {again[:3]}")
            not_skipped = sorted(rel for rel in in_place if ends.get(rel) != "skipped")
            if not_skipped:
                problems.append(f"files in place not skipped: {not_skipped[:3]}")
            for rel, data in tree.items():
                path = os.path.join(mnt, "tree", rel)
                if not os.path.exists(path) or open(path, "rb").read() != data:
                    problems.append(f"{rel} differs after the resume")
                    break
            print(f"cut {cut + 1} at {at:.2f} s: {len(in_place)} files in place"
                  + ("" if not problems else ": " + "; ".join(problems)))
            if problems:
                failures += 1
            shutil.rmtree(os.path.join(mnt, "tree"), ignore_errors=True)
            if os.path.exists(os.path.join(mnt, "tavrel.ini")):
                os.unlink(os.path.join(mnt, "tavrel.ini"))
    finally:
        if mounted:
            subprocess.run(["umount", "-l", mnt])
        shutil.rmtree(work, ignore_errors=True)
    print(f"{failures} of {cuts} cuts failed" if failures else f"all {cuts} cuts held")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
