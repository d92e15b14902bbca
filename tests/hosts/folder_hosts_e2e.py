#!/usr/bin/env python3
"""A whole folder through tavrel-copy from four sshfs hosts that break.

Four hosts serve the same tree of about 30 files: nested sub-folders, an
empty one, an empty file, files of a byte, of a block and a byte either
side of one, and a few of several MiB, all random bytes. While the folder
is copied, the hosts are cut and restored in rotation, each cut at a random
moment, and one host hangs for a while past the mount's own timeout; two
spinning shells and a disk writer that syncs keep the machine busy. The run
must exit 0 with every file reported copied, every file byte-identical, no
other file in the target, and nothing left in the job file.

The host bench serves one file per host; it mounts the host's whole served
folder, so the tree is hard-linked into each host's served folder once the
hosts are up, beside that file.

Job hung-at-go (asked for with --jobs, on mounts with --timeout 0): host 2
hangs before the folder run starts; the others list and copy every file
within seconds, and the run completes while it still hangs. Job
hang-mid-run: host 2 hangs for good during the folder run; once its row is
given up, no later file asks it again, and the run completes while it still
hangs.

Usage: folder_hosts_e2e.py --driver PATH/tavrel-copy --hosts PATH/hosts --work DIR
                           [--jobs folder-cuts,hung-at-go,hang-mid-run] [--timeout S]
Exits 0 on success, 1 on failure, 77 (skipped) where the machine cannot run
the host bench. TAVREL_ROTATION_SEED repeats a run's timing.
"""
import argparse
import os
import random
import shutil
import sys
import time

import hosts_e2e as he
from hosts_e2e import check, log

TREE = 'tree'
MARKER = 'served.bin'   # the one file the bench itself serves
HOSTS = he.HOSTS
RATE = '8mbit'          # slow enough for dozens of cuts during the folder
MIN_CUTS = 16
TEST_GUARD_S = 560
RUN_GUARD_S = 300
KIB, MIB = 1 << 10, 1 << 20
BLOCK = he.BLOCK

# Relative path -> size: about 40 MiB in 30 files.
FILES = {
    'empty.txt': 0,
    'one-byte': 1,
    'readme.txt': 3 * KIB + 7,
    'block-less-one.bin': BLOCK - 1,
    'block.bin': BLOCK,
    'block-and-one.bin': BLOCK + 1,
    'big/disk-a.img': 12 * MIB,
    'big/disk-b.img': 9 * MIB + 12345,
    'big/small-beside.txt': 700,
    'docs/a.txt': 10 * KIB,
    'docs/b.txt': 20 * KIB + 1,
    'docs/c.txt': 300 * KIB,
    'docs/old/2019.txt': 55 * KIB,
    'docs/old/2020.txt': 0,
    'docs/old/2021.txt': 777 * KIB,
    'media/photo 1.jpg': 2 * MIB + 17,
    'media/photo 2.jpg': 1 * MIB + 900 * KIB,
    'media/clip.mov': 5 * MIB + 3,
    'media/thumbs/t1.png': 40 * KIB,
    'media/thumbs/t2.png': 41 * KIB,
    'media/thumbs/t3.png': 42 * KIB,
    'a/b/c/d/deep.bin': 3 * MIB + 1,
    'a/b/c/d/deeper/last.bin': 123457,
    'a/b/note.txt': 99,
    'a/x.bin': 2 * BLOCK,
    'a/y.bin': 4 * MIB,
    'src/main.c': 4 * KIB,
    'src/util.c': 6 * KIB,
    'src/include/util.h': 1 * KIB,
    'src/build/out.o': 600 * KIB,
}
EMPTY_DIRS = ('empty-folder', 'docs/old/none')


def make_tree(root):
    for rel, size in FILES.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(os.urandom(size))
    for rel in EMPTY_DIRS:
        os.makedirs(os.path.join(root, rel), exist_ok=True)


def serve_tree(bench, root):
    """Hard-links the tree into every host's served folder; the mounts'
    paths of its copy on each host."""
    rows = []
    for i in range(1, HOSTS + 1):
        served = os.path.join(bench.bench_dir, 'srv', 'host%d' % i)
        check(os.path.isdir(served), 'the bench serves no folder at %s' % served)
        dest = os.path.join(served, TREE)
        for dirpath, dirnames, filenames in os.walk(root):
            rel = os.path.relpath(dirpath, root)
            os.makedirs(os.path.normpath(os.path.join(dest, rel)), exist_ok=True)
            for name in filenames:
                src = os.path.join(dirpath, name)
                dst = os.path.normpath(os.path.join(dest, rel, name))
                try:
                    os.link(src, dst)
                except OSError:
                    shutil.copyfile(src, dst)
        row = os.path.join(bench.bench_dir, 'mnt', 'host%d' % i, TREE)
        check(sorted(os.listdir(row)) == sorted(os.listdir(root)),
              'host %d does not show the tree at %s' % (i, row))
        rows.append(row)
    return rows


def tree_listing(root):
    """Every file and folder under root, relative: ({files}, {folders})."""
    files, dirs = set(), set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            dirs.add(os.path.normpath(os.path.join(rel, d)))
        for f in filenames:
            files.add(os.path.normpath(os.path.join(rel, f)))
    return files, dirs


def file_ends(run):
    """The run's file-end lines: path -> fate."""
    ends = {}
    for line in run.lines:
        if line.startswith('file-end '):
            fate, path = line[len('file-end '):].split('\t')[:2]
            ends[path] = fate
    return ends


def check_folder_complete(run, data, source_root):
    rc = run.finish(RUN_GUARD_S)
    check(rc == 0, 'the folder run did not complete (exit %s):\n%s' % (rc, run.tail()))
    end = [l for l in run.lines if l.startswith('end ')]
    want = 'end folder-complete copied=%d skipped=0 not-copied=0 pending=0' % len(FILES)
    check(end and end[-1].startswith(want), 'the run ends %r, not %r' % (end[-1:], want))
    ends = file_ends(run)
    check(set(ends) == set(FILES), 'file-end lines for %s, not for every file listed'
          % sorted(set(ends) ^ set(FILES)))
    wrong = {p: f for p, f in ends.items() if f != 'copied'}
    check(not wrong, 'files not reported copied: %s' % wrong)
    target = os.path.join(data, TREE)
    files, dirs = tree_listing(target)
    want_files, want_dirs = tree_listing(source_root)
    check(files == want_files, 'the target holds other files than the source: extra %s, missing %s'
          % (sorted(files - want_files), sorted(want_files - files)))
    check(dirs == want_dirs, 'the target holds other folders than the source: extra %s, missing %s'
          % (sorted(dirs - want_dirs), sorted(want_dirs - dirs)))
    for rel in sorted(FILES):
        he.same_file(os.path.join(source_root, rel), os.path.join(target, rel))
    sections = he.read_job_file(data)
    left = [s for s in sections if s.startswith('job_') or s.startswith('folderfile_')]
    check(not left, 'the job file still holds %s' % left)


def job_folder_cuts(args, rows, source_root):
    """Cuts in rotation at random moments, and one hang, while the folder is
    copied."""
    data = os.path.join(args.work, 'folder')
    os.makedirs(data)
    bench = args.bench
    seed = int(os.environ.get('TAVREL_ROTATION_SEED', random.randrange(1 << 30)))
    rng = random.Random(seed)
    log('rotating cuts over a folder, seed %d (TAVREL_ROTATION_SEED=%d repeats the timing)'
        % (seed, seed))
    run = he.DriverRun(args.driver, data, rows, os.path.join(args.work, 'folder.log'))
    away = {}        # host -> when it comes back
    cuts = 0
    hung = False
    try:
        run.wait_percent(1)
        next_cut = time.monotonic()
        deadline = time.monotonic() + RUN_GUARD_S
        while True:
            with run.cond:
                if run.returncode is not None:
                    break
                run.cond.wait(0.02)
            now = time.monotonic()
            check(now < deadline, 'the folder run did not end within %d s; see %s'
                  % (RUN_GUARD_S, run.log_path))
            for host, back_at in list(away.items()):
                if now >= back_at:
                    bench.hosts('restore', host)
                    del away[host]
            up = [h for h in range(1, HOSTS + 1) if h not in away]
            # At most two hosts away at once, so the folder keeps moving.
            if not hung and run.percent >= 40 and len(away) < 2:
                host = rng.choice(up)
                bench.hosts('hang', host)
                away[host] = now + bench.profile.hang_s
                hung = True
                log('host %d hangs for %d s at %d %%' % (host, bench.profile.hang_s, run.percent))
            elif now >= next_cut and len(away) < 2:
                host = rng.choice(up)
                bench.hosts('cut', host)
                away[host] = now + rng.uniform(*he.ROTATION_CUT_S)
                cuts += 1
                next_cut = now + rng.uniform(*he.ROTATION_GAP_S)
        for host in away:
            bench.hosts('restore', host)
        log('%d cuts and %s hang during the folder run' % (cuts, 'one' if hung else 'no'))
        check_folder_complete(run, data, source_root)
        log('every file byte-identical')
        check(hung, 'the hang never came: the run ended before 40 %% (seed %d)' % seed)
        check(cuts >= MIN_CUTS, 'only %d cuts landed during the folder run (seed %d)' % (cuts, seed))
        log('folder complete and identical after %d cuts and a hang' % cuts)
    finally:
        run.kill()
        for host in range(1, HOSTS + 1):
            bench.hosts('restore', host)


def job_folder_hung_at_go(args, rows, source_root):
    """Host 2 hangs before the folder run starts, on fresh mounts with no
    timeout of their own: once the others have listed the folder, its row is
    left out, the others copy every file within seconds, and the run
    completes while the host still hangs."""
    data = os.path.join(args.work, 'folder-hung')
    os.makedirs(data)
    bench = args.bench
    bench.hosts('hang', 2)
    log('host 2 hangs before the start')
    run = he.DriverRun(args.driver, data, rows, os.path.join(args.work, 'folder-hung.log'))
    try:
        # Generous against the bounded waits at Go (seconds); a Go that
        # waits for the hung host waits for as long as it hangs.
        first = he.first_line(run, 'a file copied', lambda l: l.startswith('file-end copied'), 30)
        log('first file copied %.2f s after the start' % first)
        check_folder_complete(run, data, source_root)
        check(any('did not answer' in line for line in run.lines),
              'the run never said that host 2 did not answer:\n%s' % run.tail())
        log('folder complete and identical, exit code 0 seen, while host 2 hung')
    finally:
        bench.hosts('restore', 2)
        run.kill()


def job_folder_hang_mid_run(args, rows, source_root):
    """Host 2 hangs for good once the folder run is under way (a mount with
    no timeout of its own): once its row is given up, the files after that
    come from the other hosts without asking host 2 again, and the run
    completes while it still hangs."""
    data = os.path.join(args.work, 'folder-hang')
    os.makedirs(data)
    bench = args.bench
    run = he.DriverRun(args.driver, data, rows, os.path.join(args.work, 'folder-hang.log'))
    try:
        run.wait_percent(15)
        hang_at = run.mark()
        bench.hosts('hang', 2)
        log('host 2 hangs at %d %%' % run.percent)

        def given_up():
            return [i for i, state in run.states(1) if i >= hang_at and state == 'No reply']
        run.wait_for('row 2 given up', given_up)
        since = given_up()[0]
        check_folder_complete(run, data, source_root)
        asked = [(i, state) for i, state in run.states(1) if i > since and state != 'No reply']
        check(not asked, 'host 2 was asked again while it hung: %s\n%s' % (asked[:5], run.tail()))
        files_after = sum(1 for line in run.lines[since:] if line.startswith('file-end '))
        log('folder complete and identical while host 2 hung; %d files after it was given up, '
            'none of them asked it' % files_after)
    finally:
        bench.hosts('restore', 2)
        run.kill()


JOBS = {'folder-cuts': job_folder_cuts, 'hung-at-go': job_folder_hung_at_go,
        'hang-mid-run': job_folder_hang_mid_run}
WORK_DIRS = ('folder', 'folder-hung', 'folder-hang', 'src')


def main():
    p = argparse.ArgumentParser()
    he.bench_test_args(p)
    p.add_argument('--jobs', default='folder-cuts', help='which jobs, comma-separated')
    p.add_argument('--timeout', type=int,
                   help='the mount\'s own timeout in seconds (0: a hung call blocks for the '
                        'whole hang)')
    args = p.parse_args()
    profile = he.profile_for('sftp', None)
    profile.rate = RATE
    if args.timeout is not None:
        profile.timeout = str(args.timeout)

    def jobs(bench, keep_busy):
        args.bench = bench
        for d in WORK_DIRS:
            shutil.rmtree(os.path.join(args.work, d), ignore_errors=True)
        source_root = os.path.join(args.work, 'src', TREE)
        make_tree(source_root)
        marker = os.path.join(args.work, 'src', MARKER)
        with open(marker, 'wb') as f:
            f.write(b'x')
        bench.up(marker)
        rows = serve_tree(bench, source_root)
        log('%d hosts up at %s, each serving %d files' % (HOSTS, RATE, len(FILES)))
        keep_busy()
        for name in args.jobs.split(','):
            log('job %s' % name)
            JOBS[name](args, rows, source_root)

    failure = he.run_on_bench(args, profile, TEST_GUARD_S, jobs)
    if failure:
        print('FAILED: %s (files kept in %s)' % (failure, args.work), flush=True)
        return 1
    for d in WORK_DIRS:
        shutil.rmtree(os.path.join(args.work, d), ignore_errors=True)
    log('passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
