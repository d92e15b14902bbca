#!/usr/bin/env python3
"""A source rewritten in place on its server while tavrel-copy reads it
through a real share client (sshfs, or SMB through gvfs or smbnetfs).

Two hosts serve real copies of a 64 MiB file. A few seconds into each run,
30 MiB of host 2's copy are overwritten from its start on the server
(`dd conv=notrunc`), as another program on that machine would. The clients
cache the file's times for a long while (sshfs 20 s, gvfs and smbnetfs
longer) and their reads return the new bytes at once, so the times alone do
not tell. Every round must end complete with the bytes the run began with
(host 1's), and host 2's row must have been caught ("Changed"); a wrong file
under the final name with exit 0 is the fault this guards against.

The machine is kept busy beside it, and the moment of the rewrite varies
from round to round.

Usage: rewrite_in_place_test.py --driver PATH/tavrel-copy --hosts PATH/hosts
                                --work DIR [--proto sftp|smb]
                                [--client gvfs|smbnetfs] [--rounds N]
Exits 0 on success, 1 on failure, 77 (skipped) where the machine cannot run
the host bench.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import time

from hosts_e2e import (FILE_NAME, DriverRun, Failure, bench_test_args, log, profile_for,
                       run_on_bench)

SIZE_MIB = 64
REWRITE_MIB = 30
# When the rewrite lands, in seconds after the run started (once host 2 has
# given a block): spread so that each round lands elsewhere in the run.
REWRITE_AT_S = (2.0, 4.0)
TEST_GUARD_S = 560


def make_source(path):
    with open(path, 'wb') as f:
        for _ in range(SIZE_MIB):
            f.write(os.urandom(1 << 20))


def identical(a, b):
    return subprocess.run(['cmp', '-s', a, b]).returncode == 0


def one_round(args, bench, source, n):
    """One run with host 2 rewritten mid-run; a problem text, or None."""
    mounts = bench.up(source, hosts=2, copy=True)
    data = os.path.join(args.work, 'round%d' % n)
    os.makedirs(data)
    run = DriverRun(args.driver, data, mounts, os.path.join(args.work, 'round%d.log' % n))
    try:
        run.wait_for('a block from host 2', lambda: run.reads(1))
        at = random.uniform(*REWRITE_AT_S)
        time.sleep(max(0.0, run.started + at - time.monotonic()))
        if any(line.startswith('end ') for line in run.lines):
            raise Failure('round %d: the run ended before the rewrite; slow the links' % n)
        given = run.reads(1)[-1][1]
        subprocess.run(['dd', 'if=/dev/urandom', 'of=' + bench.served(2), 'bs=1M',
                        'count=%d' % REWRITE_MIB, 'conv=notrunc', 'status=none'], check=True)
        rc = run.finish()
    finally:
        run.kill()
    result = os.path.join(data, FILE_NAME)
    right = os.path.exists(result) and identical(source, result)
    caught = any(state == 'Changed' for _, state in run.states(1))
    why = [line[len('row 1 problem '):] for line in run.lines if line.startswith('row 1 problem ')]
    log('round %d: rewritten %.1f s in, host 2 had given %d bytes; exit %s, %s, %s%s'
        % (n, at, given, rc, 'the right bytes' if right else 'WRONG BYTES' if rc == 0 else
           'no file', 'caught' if caught else 'NOT CAUGHT', ': ' + why[0] if why else ''))
    shutil.rmtree(data, ignore_errors=True)
    if rc == 0 and not right:
        return 'round %d: exit 0 with a wrong file under the final name' % n
    if rc != 0:
        return 'round %d: the run exited %s instead of completing from host 1:\n%s' \
            % (n, rc, run.tail())
    if not caught:
        return 'round %d: host 2 was never seen changed' % n
    return None


def main():
    p = argparse.ArgumentParser()
    bench_test_args(p)
    p.add_argument('--proto', choices=('sftp', 'smb'), default='sftp')
    p.add_argument('--client', choices=('gvfs', 'smbnetfs'), default='gvfs')
    p.add_argument('--rounds', type=int, default=3)
    args = p.parse_args()
    profile = profile_for(args.proto, args.client)
    problems = []

    def rounds(bench, keep_busy):
        shutil.rmtree(os.path.join(args.work, 'src'), ignore_errors=True)
        os.makedirs(os.path.join(args.work, 'src'))
        source = os.path.join(args.work, 'src', FILE_NAME)
        make_source(source)
        keep_busy()
        for n in range(1, args.rounds + 1):
            problem = one_round(args, bench, source, n)
            if problem:
                problems.append(problem)

    failure = run_on_bench(args, profile, TEST_GUARD_S, rounds)
    shutil.rmtree(os.path.join(args.work, 'src'), ignore_errors=True)
    if failure or problems:
        print('FAILED (%s, %d of %d rounds): %s'
              % (profile.name(), len(problems), args.rounds,
                 '\n'.join(problems + ([str(failure)] if failure else []))), flush=True)
        return 1
    log('passed: host 2 caught in %d of %d rounds through %s, every file right'
        % (args.rounds, args.rounds, profile.name()))
    return 0


if __name__ == '__main__':
    sys.exit(main())
