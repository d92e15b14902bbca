#!/usr/bin/env python3
"""Whole jobs through tavrel-copy against four real hosts that break: sshfs
mounts, or (--proto smb) Windows shares mounted the way a Linux desktop
mounts them, through gvfs or smbnetfs (--client).

Job 1: four hosts at 40 Mbit/s serve a 128 MiB file of random bytes. While
the job runs, one host is cut off at about 30 % and restored at about 60 %,
and another hangs until its worker has given up on it, then comes back. The
job must complete byte-identical, its section must be gone, and each row must
show what a user would expect: "Wait" while its host is away, "Open" again
once it is back, "Done" at the end.

Job 2: a fresh data folder, one host cut, the driver interrupted (SIGINT)
midway. The job file then records some blocks, and those blocks are in the
.tmp. A later run with every host back completes the job byte-identical and
copies only the blocks that were not recorded.

Job 3: the hosts are cut and restored in rotation, dozens of times during one
job, each cut at a random moment so that it lands in the middle of a read, and
one host hangs for a while; two spinning shells and a disk writer that syncs
keep the machine busy beside it. A read cut short on a FUSE mount can come back
as zeros instead of data; not one such byte may reach the result.

Every job runs with the machine kept busy the same way.

Job 4 (quit-on-hang): a host hangs for good in the middle of a read; the
driver is interrupted twice (cancel, then quit). The old process cannot end
while its read hangs, but it lets go of the data folder at once: a
`--resume` on the same folder starts at once, and completes byte-identical
once the host is back.

Job 6 (hang-mid-run): a host hangs for good in the middle of the job; the
others finish it, and the run completes while the host still hangs. Job 7
(cancel-on-hang): the same hang, and one Ctrl-C ends the run while the host
still hangs; a --recheck of the saved job then gives that host up by itself
and ends while it still hangs.

Job 5 (hung-at-go): a host hangs before the job starts. Go waits for it only
a bounded time: the other hosts' first block comes within seconds, and the
job completes once the host is back.

Jobs 4 to 7 want a mount whose reads on a hung host block for as long as
the hang lasts (`--timeout 0` for sshfs); they run only when asked for.

Over SMB only job 3 runs (its timing fitted to each client): the clients
answer a cut and a hang in their own ways (gvfs fails reads with EINVAL as
often as EIO and its opens block for up to a minute on a hung share;
smbnetfs holds reads through a cut and answers a stopped server with a short
read that carries no error), and the hang lasts longer than the client's own
timeout, so that the hung read fails and the worker opens its host again.

Usage: hosts_e2e.py --driver PATH/tavrel-copy --hosts PATH/hosts --work DIR
                    [--proto sftp|smb] [--client gvfs|smbnetfs] [--jobs A,B]
                    [--timeout S]
Exits 0 on success, 1 on failure, 77 (skipped) where the machine cannot
run the host bench (not root, no usable /dev/fuse, no tc, ...).
"""
import argparse
import configparser
import random
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import bench_lock

SKIP = 77
FILE_NAME = 'hostfile.bin'
FILE_SIZE = 128 << 20
BLOCK_KB = 256
BLOCK = BLOCK_KB << 10
PAUSE_MS = 500
HOSTS = 4
ROTATION_MIN_CUTS = 24
ROTATION_GAP_S = (0.1, 0.4)       # between one cut and the next
ROTATION_CUT_S = (0.2, 1.0)       # how long a host stays cut


class Profile:
    """How the hosts are mounted and how fast each job's links run."""

    def __init__(self, proto, client, rate, rotation_rate, timeout, hang_s, tools, jobs):
        self.proto = proto
        self.client = client
        self.rate = rate                    # jobs 1 and 2
        # Job 3's links: slow enough that one job sees dozens of cuts even
        # when the machine is so busy that each cut takes a second to make.
        self.rotation_rate = rotation_rate
        self.timeout = timeout              # the client's own timeout, where it has one
        self.hang_s = hang_s                # job 3's one hang, longer than that timeout
        self.tools = tools                  # what the client needs on the machine
        self.jobs = jobs                    # the jobs run when --jobs is not given

    def up_args(self):
        extra = ['--timeout', self.timeout] if self.timeout else []
        if self.proto == 'smb':
            extra += ['--proto', 'smb', '--client', self.client]
        return extra

    def name(self):
        return self.client or self.proto


def profile_for(proto, client):
    if proto == 'sftp':
        return Profile('sftp', None, '40mbit', '8mbit', 5, 7,
                       ('sshfs', 'fusermount3', '/usr/sbin/sshd'),
                       'cut-and-hang,cancel-and-resume,rotating-cuts')
    smb = ('/usr/sbin/smbd',)
    if client == 'gvfs':
        # gvfs has no timeout setting: libsmbclient gives a hung read up to
        # 20 s.
        return Profile('smb', 'gvfs', '20mbit', '12mbit', None, 25,
                       smb + ('gio', 'dbus-daemon', '/usr/libexec/gvfsd',
                              '/usr/libexec/gvfsd-fuse', 'fusermount3'),
                       'rotating-cuts')
    # smbnetfs's smb_timeout: a read on a hung host fails soon after it.
    return Profile('smb', 'smbnetfs', '20mbit', '12mbit', 5, 10,
                   smb + ('smbnetfs',), 'rotating-cuts')


# Hang guards only: nothing below waits for a time to pass a check.
EVENT_GUARD_S = 120
RUN_GUARD_S = 240
# From the end of a run to its exit code, a thread of it stuck on a hung host.
EXIT_GUARD_S = 30
TEST_GUARD_S = 560
# The rounds that rotating cuts may add on a busy machine.
ROTATION_EXTRA_S = 340


class Failure(Exception):
    pass


def skip(reason):
    print('SKIPPED: ' + reason, flush=True)
    sys.exit(SKIP)


def log(msg):
    print('[%7.2f] %s' % (time.monotonic() - T0, msg), flush=True)


T0 = time.monotonic()


# ---------------------------------------------------------------- preconditions

def effective_caps():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('CapEff:'):
                return int(line.split()[1], 16)
    return 0


def fuse_usable():
    """Whether this process may open /dev/fuse (a container may list the
    device and still refuse it)."""
    try:
        os.close(os.open('/dev/fuse', os.O_RDWR | os.O_CLOEXEC))
        return True
    except OSError:
        return False


def check_machine(hosts_path, profile):
    # tc, iptables and sshd live in sbin, which a non-login PATH may lack.
    path = os.environ.get('PATH', '').split(os.pathsep)
    os.environ['PATH'] = os.pathsep.join(path + [d for d in ('/usr/sbin', '/sbin') if d not in path])
    if os.geteuid() != 0:
        skip('needs root (the host bench shapes links with tc and iptables and mounts FUSE)')
    caps = effective_caps()
    cap_net_admin, cap_sys_admin = 12, 21
    if not caps >> cap_net_admin & 1 or not caps >> cap_sys_admin & 1:
        skip('root lacks CAP_NET_ADMIN or CAP_SYS_ADMIN here (a restricted container)')
    if not os.path.exists('/dev/fuse'):
        skip('no /dev/fuse: %s cannot mount' % profile.name())
    if not fuse_usable():
        skip('/dev/fuse does not open here: %s cannot mount' % profile.name())
    for tool in ('tc', 'iptables', 'ip', 'nginx', 'cmp') + profile.tools:
        if not shutil.which(tool):
            skip('%s is missing (scripts/install-deps.sh test installs it)' % tool)
    if not os.access(hosts_path, os.X_OK):
        skip('the host bench is not at %s' % hosts_path)


# ---------------------------------------------------------------- the bench

class Bench:
    def __init__(self, hosts_path, bench_dir, profile):
        self.hosts_path = hosts_path
        self.profile = profile
        self.env = dict(os.environ, HOSTBENCH_DIR=bench_dir)
        self.bench_dir = bench_dir
        self.lock_file = None

    def hosts(self, *args, env=None):
        r = subprocess.run([self.hosts_path, *map(str, args)], env=env or self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        if r.returncode != 0:
            raise Failure('hosts %s failed (%d):\n%s' % (' '.join(map(str, args)), r.returncode,
                                                         r.stdout))
        return r.stdout

    def lock(self):
        # A run that was killed (a ctest timeout) leaves its hosts up: they
        # go down before ours come up.
        def take_down(previous):
            log('taking down hosts left up in %s' % previous)
            self.hosts('down', env=dict(os.environ, HOSTBENCH_DIR=previous))

        self.lock_file = bench_lock.take_bench(self.bench_dir, take_down, Failure)

    def up(self, source, hosts=HOSTS, copy=False):
        """Brings up `hosts` hosts serving `source` (hard links, or real
        copies that a test may change one by one); their mounted paths."""
        args = ('up', hosts, '--rate', self.profile.rate, *self.profile.up_args(),
                *(['--copy'] if copy else []), source)
        try:
            self.hosts(*args)
        except Failure as e:
            # Seen once in dozens of runs: a host's delay line could not take
            # its netfilter queue right after the previous bench went down
            # (EPERM), as if the old holder were not gone yet. A bench that
            # did not come up is no finding about the program: try once more.
            wire = re.search(r'delay line of host \d+ died, see (\S+)', str(e))
            if not wire or 'nfqueue' not in open(wire.group(1)).read():
                raise
            log('the bench did not come up (%s); once more'
                % open(wire.group(1)).read().strip().splitlines()[-1])
            time.sleep(3)
            self.hosts(*args)
        return [os.path.join(self.bench_dir, 'mnt', 'host%d' % i, FILE_NAME)
                for i in range(1, hosts + 1)]

    def served(self, host):
        """The file that host `host` (1-based) serves, as its server reads it."""
        return os.path.join(self.bench_dir, 'srv', 'host%d' % host, FILE_NAME)

    def down(self):
        try:
            self.hosts('down')
        finally:
            if self.lock_file:
                self.lock_file.close()


# ---------------------------------------------------------------- a busy machine

class BusyMachine:
    """Two spinning shells and a disk writer that syncs: the zeros of a read
    cut short show far more often on a machine that is busy."""

    def __init__(self, work):
        self.procs = []
        scratch = os.path.join(work, 'busy.bin')
        for script in ('while :; do :; done',
                       'while :; do :; done',
                       'while :; do dd if=/dev/zero of=%s bs=1M count=32 conv=fdatasync '
                       '2>/dev/null; done' % scratch):
            self.procs.append(subprocess.Popen(['sh', '-c', script], start_new_session=True,
                                               preexec_fn=die_with_parent(signal.SIGKILL)))
        self.scratch = scratch

    def stop(self):
        for proc in self.procs:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        self.procs = []
        if os.path.exists(self.scratch):
            os.unlink(self.scratch)


# ---------------------------------------------------------------- the driver

def die_with_parent(sig):
    """For a child process: if this test is killed, the child gets `sig`."""
    def arm():
        pr_set_pdeathsig = 1
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, sig)
    return arm


# The driver quits (SIGTERM) instead of retrying unmounted sources for ever.
cancel_when_orphaned = die_with_parent(signal.SIGTERM)


class DriverRun:
    """One run of tavrel-copy (its --events lines) parsed as they arrive."""

    # A state may be more than one word ("No reply").
    ROW = re.compile(r'^row (\d+) (state|read) (\S.*?)\s*$')
    PERCENT = re.compile(r'\bpercent=(\d+)')

    def __init__(self, driver, data_dir, sources, log_path):
        self.log_path = log_path
        self.cond = threading.Condition()
        self.lines = []        # every line, in order
        self.times = []        # when each line arrived
        self.events = []       # (line index, row, 'state'|'read', value)
        self.percent = 0
        self.returncode = None
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [driver, '--events', '--data', data_dir, '--block-size', str(BLOCK_KB),
             '--pause', str(PAUSE_MS), *sources],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1,
            preexec_fn=cancel_when_orphaned)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        with open(self.log_path, 'w') as logf:
            for line in self.proc.stdout:
                logf.write(line)
                logf.flush()
                line = line.rstrip('\n')
                with self.cond:
                    m = self.ROW.match(line)
                    if m:
                        self.events.append((len(self.lines), int(m.group(1)), m.group(2), m.group(3)))
                    elif line.startswith('tick'):
                        p = self.PERCENT.search(line)
                        if p:
                            self.percent = int(p.group(1))
                    self.lines.append(line)
                    self.times.append(time.monotonic())
                    self.cond.notify_all()
        rc = self.proc.wait()
        with self.cond:
            self.returncode = rc
            self.cond.notify_all()

    def mark(self):
        """Index of the next line: events from here on come after this moment."""
        with self.cond:
            return len(self.lines)

    def wait_for(self, what, predicate, guard=EVENT_GUARD_S):
        deadline = time.monotonic() + guard
        with self.cond:
            while not predicate():
                if self.returncode is not None:
                    raise Failure('the driver ended (exit %d) before %s; see %s'
                                  % (self.returncode, what, self.log_path))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure('no %s within %d s; see %s' % (what, guard, self.log_path))
                self.cond.wait(left)

    def wait_percent(self, percent):
        self.wait_for('%d %% done' % percent, lambda: self.percent >= percent)

    def wait_state(self, row, state, after):
        self.wait_for('state %s on row %d' % (state, row),
                      lambda: any(e[0] >= after and e[1] == row and e[2] == 'state' and e[3] == state
                                  for e in self.events))

    def finish(self, guard=RUN_GUARD_S):
        self.reader.join(guard)
        if self.reader.is_alive():
            raise Failure('the driver did not end within %d s; see %s' % (guard, self.log_path))
        return self.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def states(self, row):
        return [(i, v) for i, r, kind, v in self.events if r == row and kind == 'state']

    def reads(self, row):
        return [(i, int(v)) for i, r, kind, v in self.events if r == row and kind == 'read']

    def bytes_read(self):
        """Bytes the workers of this run wrote, from each row's last Read text."""
        return sum(r[-1][1] for r in (self.reads(row) for row in range(HOSTS)) if r)

    def tail(self, n=40):
        return '\n'.join(self.lines[-n:])


# ---------------------------------------------------------------- checks

def check(cond, msg):
    if not cond:
        raise Failure(msg)


def make_source(path):
    with open(path, 'wb') as f:
        for _ in range(FILE_SIZE >> 20):
            f.write(os.urandom(1 << 20))


def same_file(a, b):
    r = subprocess.run(['cmp', a, b], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(r.returncode == 0, 'assembled file differs from the source: ' + r.stdout.strip())


def read_job_file(data_dir):
    """Sections of tavrel.ini with their keys (names folded to lower case)."""
    ini = configparser.RawConfigParser(strict=False, delimiters=('=',), interpolation=None)
    path = os.path.join(data_dir, 'tavrel.ini')
    if os.path.exists(path):
        with open(path, encoding='latin-1') as f:
            ini.read_file(f)
    return {s.lower(): dict(ini.items(s)) for s in ini.sections()}


def recorded_blocks(section):
    blocks = {}
    for key, value in section.items():
        if key.startswith('ofs_'):
            blocks[int(key[4:])] = int(value)
    return blocks


def check_complete(run, data_dir, source, unanswered=()):
    """The run completed with the source's bytes. Every row ends "Done",
    except that a row in `unanswered` (its host was away as the run ended)
    may end "No reply": its open hung and the run finished without it."""
    rc = run.finish()
    check(rc == 0, 'the run did not complete (exit %s):\n%s' % (rc, run.tail()))
    same_file(source, os.path.join(data_dir, FILE_NAME))
    check(not os.path.exists(os.path.join(data_dir, FILE_NAME + '.tmp')), 'the .tmp is still there')
    check('job_1' not in read_job_file(data_dir), 'the job\'s section is still in the job file')
    for row in range(HOSTS):
        states = run.states(row)
        ends = ('Done', 'No reply') if row in unanswered else ('Done',)
        check(states and states[-1][1] in ends, 'row %d does not end %s: %s'
              % (row, ' or '.join('"%s"' % e for e in ends), states))
        # "Done" once, as the row's end; a row that ends "No reply" never said it.
        dones = sum(1 for _, s in states if s == 'Done')
        check(dones == (1 if states[-1][1] == 'Done' else 0),
              'row %d reports "Done" %d times: %s' % (row, dones, states))


def check_away_and_back(run, row, away_at, back_at, what):
    """The row shows "Wait" while its host is away, tries to open it again,
    and copies from it once it is back."""
    states = run.states(row)
    waits = [i for i, s in states if away_at <= i < back_at and s == 'Wait']
    check(waits, 'row %d never shows "Wait" while its host is %s: %s' % (row, what, states))
    check(any(i > waits[0] and s == 'Open' for i, s in states),
          'row %d never opens its host again after "Wait": %s' % (row, states))
    before = max([n for i, n in run.reads(row) if i < back_at], default=0)
    after = max([n for i, n in run.reads(row) if i >= back_at], default=0)
    check(after > before, 'row %d copies nothing once its host is back (Read stays %d): %s'
          % (row, before, states))
    log('row %d (%s): %d bytes before its host came back, %d after' % (row, what, before, after - before))


# ---------------------------------------------------------------- the jobs

def job_cut_and_hang(args, mounts, source):
    """Host 2 hangs from the first tick until its worker has given up on it
    and has been stuck opening it again for a while; meanwhile host 3 is cut
    at 30 % and restored at 60 %."""
    data = os.path.join(args.work, 'job1')
    os.makedirs(data)
    bench = args.bench
    hang_row, cut_row = 1, 2
    run = DriverRun(args.driver, data, mounts, os.path.join(args.work, 'job1.log'))
    marks = {}

    def act(name, verb, row):
        marks[name] = run.mark()
        bench.hosts(verb, row + 1)
        log('host %d: %s at %d %%' % (row + 1, verb, run.percent))

    def seen(row, *states):
        """The row showed these states in this order, after the row's host went away."""
        start = marks['hang' if row == hang_row else 'cut']
        want = list(states)
        for i, r, kind, value in run.events:
            if want and i >= start and r == row and kind == 'state' and value == want[0]:
                want.pop(0)
        return not want

    # Two scripts side by side, each step waiting for its condition. The hung
    # read fails only after the mount's timeout; then the worker rests and
    # tries to open its host again, which blocks while the host hangs.
    steps = [
        ('hang', lambda: run.percent >= 1, lambda: act('hang', 'hang', hang_row)),
        ('hang_reopen', lambda: seen(hang_row, 'Wait', 'Open'),
         lambda: marks.update(reopened=time.monotonic())),
        ('hang_back', lambda: time.monotonic() >= marks['reopened'] + 2,
         lambda: act('hang_back', 'restore', hang_row)),
    ], [
        ('cut', lambda: run.percent >= 30, lambda: act('cut', 'cut', cut_row)),
        ('cut_back', lambda: seen(cut_row, 'Wait') and run.percent >= 60,
         lambda: act('cut_back', 'restore', cut_row)),
    ]
    try:
        scripts = [list(script) for script in steps]
        deadline = time.monotonic() + EVENT_GUARD_S
        while any(scripts):
            with run.cond:
                run.cond.wait(0.1)
                ended = run.returncode
            for script in scripts:
                while script:
                    name, ready, do = script[0]
                    with run.cond:
                        go = ready()
                    if not go:
                        break
                    do()
                    script.pop(0)
            pending = [script[0][0] for script in scripts if script]
            if pending and ended is not None:
                raise Failure('the driver ended (exit %d) before step %s; see %s'
                              % (ended, pending, run.log_path))
            if pending and time.monotonic() > deadline:
                raise Failure('steps %s not reached within %d s; see %s'
                              % (pending, EVENT_GUARD_S, run.log_path))
        hang_at, hang_back = marks['hang'], marks['hang_back']
        cut_at, cut_back = marks['cut'], marks['cut_back']
        check_complete(run, data, source)
        check_away_and_back(run, hang_row, hang_at, hang_back, 'hung')
        check_away_and_back(run, cut_row, cut_at, cut_back, 'cut off')
        check(run.bytes_read() == FILE_SIZE,
              'the rows\' Read texts add up to %d bytes, not the file\'s %d: a block was copied twice '
              'or lost' % (run.bytes_read(), FILE_SIZE))
        log('job 1 complete and identical')
    finally:
        run.kill()


def job_cancel_and_resume(args, mounts, source):
    data = os.path.join(args.work, 'job2')
    os.makedirs(data)
    bench = args.bench
    cut_row = 0
    run = DriverRun(args.driver, data, mounts, os.path.join(args.work, 'job2-cancel.log'))
    try:
        run.wait_percent(20)
        cut_at = run.mark()
        bench.hosts('cut', cut_row + 1)
        log('host %d is cut off' % (cut_row + 1))
        run.wait_state(cut_row, 'Wait', cut_at)
        run.wait_percent(50)
        run.proc.send_signal(signal.SIGINT)
        log('driver interrupted at %d %%' % run.percent)
        rc = run.finish()
    finally:
        run.kill()
    check(rc == 1, 'an interrupted run exits %s, not 1 (incomplete):\n%s' % (rc, run.tail()))
    check(not os.path.exists(os.path.join(data, FILE_NAME)), 'an interrupted run left the final file')
    section = read_job_file(data).get('job_1')
    check(section is not None, 'the interrupted job\'s section is gone')
    blocks = recorded_blocks(section)
    recorded = sum(blocks.values())
    check(0 < recorded < FILE_SIZE, 'the interrupted job records %d of %d bytes' % (recorded, FILE_SIZE))
    check(recorded == run.bytes_read(),
          'the job file records %d bytes, the workers wrote %d' % (recorded, run.bytes_read()))
    # Every record stands for a whole planned block whose bytes are in the .tmp.
    with open(source, 'rb') as src, open(os.path.join(data, FILE_NAME + '.tmp'), 'rb') as tmp:
        for offset, length in sorted(blocks.items()):
            check(offset % BLOCK == 0 and length == min(BLOCK, FILE_SIZE - offset),
                  'odd record Ofs_%d=%d' % (offset, length))
            src.seek(offset)
            tmp.seek(offset)
            check(src.read(length) == tmp.read(length),
                  'the block at %d is recorded but its bytes in the .tmp are wrong' % offset)
    log('interrupted: %d blocks (%d bytes) recorded and in the .tmp' % (len(blocks), recorded))

    bench.hosts('restore', cut_row + 1)
    log('host %d is back' % (cut_row + 1))
    again = DriverRun(args.driver, data, mounts, os.path.join(args.work, 'job2-resume.log'))
    try:
        check_complete(again, data, source)
    finally:
        again.kill()
    check(again.bytes_read() == FILE_SIZE - recorded,
          'the resumed run copied %d bytes; only the %d unrecorded ones were due'
          % (again.bytes_read(), FILE_SIZE - recorded))
    log('job 2 resumed, copied %d bytes, complete and identical' % again.bytes_read())


def slower(rate):
    """Half of a tc rate such as '12mbit' (the unit kept)."""
    match = re.fullmatch(r'(\d+(?:\.\d+)?)([a-z]+)', rate)
    check(match, 'cannot halve the rate %r' % rate)
    return '%g%s' % (float(match.group(1)) / 2, match.group(2))


# A busy machine makes each cut slow to land, so a job may end before its
# share of cuts: the test then copies the file again over slower links, in
# a fresh data folder, until enough have landed. Only wrong bytes, a hang or
# a wrong state fail it.
ROTATION_MAX_ROUNDS = 3


def job_rotating_cuts(args, mounts, source):
    """Cuts in rotation, at random moments, and one hang."""
    seed = int(os.environ.get('TAVREL_ROTATION_SEED', random.randrange(1 << 30)))
    rng = random.Random(seed)
    log('rotating cuts, seed %d (TAVREL_ROTATION_SEED=%d repeats the timing)' % (seed, seed))
    rate = args.bench.profile.rotation_rate
    cuts = 0
    hung = False
    for round_number in range(1, ROTATION_MAX_ROUNDS + 1):
        landed, hang_landed = rotation_round(args, mounts, source, rng, rate, round_number,
                                             want_hang=not hung)
        cuts += landed
        hung = hung or hang_landed
        if cuts >= ROTATION_MIN_CUTS and hung:
            break
        log('%d cuts so far (seed %d): once more over links at %s' % (cuts, seed, slower(rate)))
        rate = slower(rate)
    if cuts < ROTATION_MIN_CUTS:
        log('NOTE: only %d cuts landed in %d rounds; every round was byte-identical'
            % (cuts, ROTATION_MAX_ROUNDS))
    log('job 3 complete and identical after %d cuts' % cuts)


def rotation_round(args, mounts, source, rng, rate, round_number, want_hang):
    """One copy of the file under rotating cuts (and the hang, when it is
    still wanted); the cuts that landed and whether the hang did."""
    data = os.path.join(args.work, 'job3' if round_number == 1 else 'job3-%d' % round_number)
    os.makedirs(data)
    bench = args.bench
    profile = bench.profile
    for host in range(1, HOSTS + 1):
        bench.hosts('rate', host, rate)
    run = DriverRun(args.driver, data, mounts,
                    os.path.join(args.work, os.path.basename(data) + '.log'))
    away = {}        # host -> when it comes back
    cuts = 0
    hung = False
    hang = None      # (row, line mark, time) of the hang
    spans = {h: [] for h in range(1, HOSTS + 1)}  # host -> [[away from, back at]]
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
            check(now < deadline, 'the job did not end within %d s; see %s'
                  % (RUN_GUARD_S, run.log_path))
            for host, back_at in list(away.items()):
                if now >= back_at:
                    bench.hosts('restore', host)
                    spans[host][-1][1] = now
                    del away[host]
            up = [h for h in range(1, HOSTS + 1) if h not in away]
            # At most two hosts away at once, so the job keeps moving.
            if want_hang and not hung and run.percent >= 40 and len(away) < 2:
                host = rng.choice(up)
                hang = (host - 1, run.mark(), time.monotonic())
                bench.hosts('hang', host)
                away[host] = now + profile.hang_s
                spans[host].append([now, None])
                hung = True
                log('host %d hangs for %d s at %d %%' % (host, profile.hang_s, run.percent))
            elif now >= next_cut and len(away) < 2:
                host = rng.choice(up)
                bench.hosts('cut', host)
                away[host] = now + rng.uniform(*ROTATION_CUT_S)
                spans[host].append([now, None])
                cuts += 1
                next_cut = now + rng.uniform(*ROTATION_GAP_S)
        for host in away:
            bench.hosts('restore', host)
        log('round %d: %d cuts and %s hang during the job' % (round_number, cuts,
                                                              'one' if hung else 'no'))
        if hang:
            row, mark, at = hang
            waits = [i for i, s in run.states(row) if i >= mark and s == 'Wait']
            log('row %d: first "Wait" %s after its host hung' % (
                row, '%.1f s' % (run.times[waits[0]] - at) if waits else 'never'))
        check_complete(run, data, source, opened_while_away(run, spans))
        log('round %d byte-identical' % round_number)
        return cuts, hung
    finally:
        run.kill()
        for host in range(1, HOSTS + 1):
            bench.hosts('restore', host)
            bench.hosts('rate', host, profile.rate)


def opened_while_away(run, spans):
    """Rows whose last open began while their host was cut or hung: such an
    open may hang past the end of the run, which then ends without it."""
    rows = set()
    for host, host_spans in spans.items():
        opens = [i for i, s in run.states(host - 1) if s == 'Open']
        if not opens:
            continue
        at = run.times[opens[-1]]
        if any(start <= at and (back is None or at < back) for start, back in host_spans):
            rows.add(host - 1)
    return rows


def first_line(run, what, predicate, guard):
    """Waits for the first line that satisfies predicate; its time after the start."""
    found = []

    def seen():
        for i in range(len(run.lines)):
            if predicate(run.lines[i]):
                found.append(run.times[i])
                return True
        return False
    run.wait_for(what, seen, guard)
    return found[0] - run.started


def hang_host(args, run, hang_row):
    """Once the run is under way, hangs the host of hang_row for good; the
    index of the next line."""
    run.wait_percent(5)
    hang_at = run.mark()
    args.bench.hosts('hang', hang_row + 1)
    log('host %d hangs at %d %%' % (hang_row + 1, run.percent))
    return hang_at


def wait_past_hang(run, hang_at):
    """The others go on; the hung host's worker is inside a read (or an
    open) that does not return."""
    run.wait_for('progress past the hang',
                 lambda: run.percent >= 15 and len(run.lines) > hang_at + 20)


def job_quit_on_hang(args, mounts, source):
    """Host 2 hangs for good while its worker reads; Ctrl-C twice quits. The
    next program on the same folder must not be turned away."""
    data = os.path.join(args.work, 'job4')
    os.makedirs(data)
    bench = args.bench
    hang_row = 1
    run = DriverRun(args.driver, data, mounts, os.path.join(args.work, 'job4.log'))
    again = None
    try:
        hang_at = hang_host(args, run, hang_row)
        wait_past_hang(run, hang_at)
        run.proc.send_signal(signal.SIGINT)
        run.wait_for('the cancel', lambda: 'stopping cancel' in run.lines[hang_at:])
        run.proc.send_signal(signal.SIGINT)
        quit_sent = time.monotonic()
        run.wait_for('the quit', lambda: any(l.startswith('end ') for l in run.lines[hang_at:]))
        # Its caller sees the exit code although a thread of the program is
        # stuck on the hung host for as long as it hangs.
        rc = run.finish(EXIT_GUARD_S)
        check(rc == 1, 'the quit exits %s, not 1:\n%s' % (rc, run.tail()))
        log('quit reported, and its exit code seen, %.2f s after the second SIGINT' % (
            time.monotonic() - quit_sent))

        again = DriverRun(args.driver, data, ['--resume', FILE_NAME],
                          os.path.join(args.work, 'job4-resume.log'))
        # Go waits a bounded time for the host that still hangs, then the
        # others copy; a program turned away ends at once instead.
        copying = first_line(again, 'the resumed job copying',
                             lambda l: re.match(r'^row \d+ read ', l) is not None, 60)
        log('resumed job: first line %.2f s, first block %.2f s after it was started'
            % (again.times[0] - again.started, copying))
        check(not any('already running' in l for l in again.lines),
              'the resumed job was turned away:\n%s' % again.tail())
        bench.hosts('restore', hang_row + 1)
        log('host %d is back' % (hang_row + 1))
        check_complete(again, data, source)
        log('job 4 resumed at once, complete and identical')
    finally:
        # A process stuck on the hung host ends only once it is back.
        bench.hosts('restore', hang_row + 1)
        run.kill()
        if again:
            again.kill()


def job_hung_at_go(args, mounts, source):
    """Host 2 hangs before the job starts: the others copy within seconds."""
    data = os.path.join(args.work, 'job5')
    os.makedirs(data)
    bench = args.bench
    hang_row = 1
    bench.hosts('hang', hang_row + 1)
    log('host %d hangs before the start' % (hang_row + 1))
    run = DriverRun(args.driver, data, mounts, os.path.join(args.work, 'job5.log'))
    try:
        # Generous against the bounded wait at Go (seconds); a Go that waits
        # for the hung host waits for as long as it hangs.
        first = first_line(run, 'a block from a healthy host',
                           lambda l: re.match(r'^row [023] read ', l) is not None, 30)
        log('first block %.2f s after the start' % first)
        run.wait_percent(30)
        bench.hosts('restore', hang_row + 1)
        log('host %d is back at %d %%' % (hang_row + 1, run.percent))
        check_complete(run, data, source)
        log('job 5 complete and identical')
    finally:
        bench.hosts('restore', hang_row + 1)
        run.kill()


def last_healthy_block(run, hang_row):
    """The time of the last block that a row other than hang_row delivered."""
    with run.cond:
        reads = [i for (i, row, kind, _) in run.events if kind == 'read' and row != hang_row]
        return run.times[reads[-1]] if reads else run.started


def job_hang_mid_run(args, mounts, source):
    """Host 2 hangs for good in the middle of the job: the others finish it,
    and the run completes while the host still hangs."""
    data = os.path.join(args.work, 'job6')
    os.makedirs(data)
    bench = args.bench
    hang_row = 1
    run = DriverRun(args.driver, data, mounts, os.path.join(args.work, 'job6.log'))
    try:
        hang_host(args, run, hang_row)
        # Before, the run waited for the hung read for as long as the host hung.
        run.wait_for('the end while the host hangs',
                     lambda: any(l.startswith('end ') for l in run.lines), RUN_GUARD_S)
        ended = time.monotonic()
        check('end complete' in run.lines, 'the run did not complete:\n%s' % run.tail())
        same_file(source, os.path.join(data, FILE_NAME))
        check('job_1' not in read_job_file(data), 'the job\'s section is still in the job file')
        log('complete and identical %.2f s after the healthy hosts\' last block, the host '
            'still hung' % (ended - last_healthy_block(run, hang_row)))
        rc = run.finish(EXIT_GUARD_S)
        check(rc == 0, 'the run exited %s:\n%s' % (rc, run.tail()))
        log('job 6 complete and identical, exit code 0 seen, while its host hung')
        bench.hosts('restore', hang_row + 1)
    finally:
        bench.hosts('restore', hang_row + 1)
        run.kill()


def job_cancel_on_hang(args, mounts, source):
    """Host 2 hangs for good; one Ctrl-C ends the run while the host still
    hangs, and the job resumes once it is back."""
    data = os.path.join(args.work, 'job7')
    os.makedirs(data)
    bench = args.bench
    hang_row = 1
    run = DriverRun(args.driver, data, mounts, os.path.join(args.work, 'job7.log'))
    again = None
    try:
        hang_at = hang_host(args, run, hang_row)
        wait_past_hang(run, hang_at)
        run.proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        # One signal only: a cancel that waits for the hung read never ends.
        run.wait_for('the end of the cancelled run',
                     lambda: any(l.startswith('end ') for l in run.lines[hang_at:]), RUN_GUARD_S)
        log('cancel ended the run %.2f s after the SIGINT, the host still hung'
            % (time.monotonic() - sent))
        check('end incomplete' in run.lines[hang_at:], 'the cancel did not end incomplete:\n%s'
              % run.tail())
        rc = run.finish(EXIT_GUARD_S)
        check(rc == 1, 'the cancelled run exits %s, not 1:\n%s' % (rc, run.tail()))
        # A recheck of the saved job gives the hung host up by itself and
        # ends while it still hangs.
        sent = time.monotonic()
        try:
            recheck = subprocess.run([args.driver, '--data', data, '--recheck', 'Job_1'],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     timeout=RUN_GUARD_S)
        except subprocess.TimeoutExpired:
            raise Failure('the recheck did not end within %d s while a host hung' % RUN_GUARD_S)
        log('the recheck ended %.2f s after it began, the host still hung'
            % (time.monotonic() - sent))
        check(recheck.returncode == 0 and 'Source %d did not answer in time' % (hang_row + 1)
              in recheck.stdout, 'the recheck with a hung host exits %d:\n%s'
              % (recheck.returncode, recheck.stdout))
        bench.hosts('restore', hang_row + 1)
        again = DriverRun(args.driver, data, ['--resume', FILE_NAME],
                          os.path.join(args.work, 'job7-resume.log'))
        check_complete(again, data, source)
        log('job 7 cancelled while its host hung, then resumed complete and identical')
    finally:
        bench.hosts('restore', hang_row + 1)
        run.kill()
        if again:
            again.kill()


# What the jobs leave in the work folder, removed before and after a run.
WORK_DIRS = ('job1', 'job2', 'job3', 'job3-2', 'job3-3', 'job4', 'job5', 'job6', 'job7', 'src')

JOBS = {'cut-and-hang': job_cut_and_hang, 'cancel-and-resume': job_cancel_and_resume,
        'rotating-cuts': job_rotating_cuts, 'quit-on-hang': job_quit_on_hang,
        'hung-at-go': job_hung_at_go, 'hang-mid-run': job_hang_mid_run,
        'cancel-on-hang': job_cancel_on_hang}


def bench_test_args(p):
    """The arguments every host test takes: the program, the bench tool and
    a work folder."""
    p.add_argument('--driver', required=True)
    p.add_argument('--hosts', required=True)
    p.add_argument('--work', required=True)


def run_on_bench(args, profile, guard_s, body):
    """Runs body(bench, keep_busy) on the machine's host bench: skips (77)
    where the bench cannot run, guards the whole test with guard_s, takes
    the bench's lock, and takes the hosts down and stops the busy machine
    (keep_busy() starts it) whatever happens. The Failure that ended the
    test, or None."""
    args.hosts = os.path.abspath(args.hosts)
    args.work = os.path.abspath(args.work)
    check_machine(args.hosts, profile)
    if not os.access(args.driver, os.X_OK):
        return Failure('no driver at %s' % args.driver)

    def guard(*_):
        raise Failure('the test ran longer than %d s, or was told to stop' % guard_s)
    signal.signal(signal.SIGALRM, guard)
    signal.signal(signal.SIGTERM, guard)
    signal.alarm(guard_s)

    bench = Bench(args.hosts, os.path.join(args.work, 'hostbench'), profile)
    busy = []
    failure = None
    try:
        bench.lock()
        body(bench, lambda: busy.append(BusyMachine(args.work)))
    except Failure as e:
        failure = e
    finally:
        signal.alarm(0)
        for machine in busy:
            machine.stop()
        try:
            bench.down()
            log('hosts down')
        except Failure as e:
            failure = failure or e
    return failure


def main():
    p = argparse.ArgumentParser()
    bench_test_args(p)
    p.add_argument('--proto', choices=('sftp', 'smb'), default='sftp')
    p.add_argument('--client', choices=('gvfs', 'smbnetfs'), default='gvfs',
                   help='how SMB shares are mounted')
    p.add_argument('--jobs', help='which jobs, comma-separated (default: those of the protocol)')
    p.add_argument('--timeout', type=int,
                   help='the mount\'s own timeout in seconds (0: a hung read blocks for the whole hang)')
    args = p.parse_args()
    profile = profile_for(args.proto, args.client)
    if args.timeout is not None:
        profile.timeout = str(args.timeout)
    args.jobs = args.jobs or profile.jobs

    def jobs(bench, keep_busy):
        args.bench = bench
        for d in WORK_DIRS:
            shutil.rmtree(os.path.join(args.work, d), ignore_errors=True)
        os.makedirs(os.path.join(args.work, 'src'))
        source = os.path.join(args.work, 'src', FILE_NAME)
        make_source(source)
        mounts = bench.up(source)
        log('%d hosts up at %s (%s)' % (HOSTS, profile.rate, profile.name()))
        keep_busy()
        for name in args.jobs.split(','):
            log('job %s' % name)
            JOBS[name](args, mounts, source)

    guard = TEST_GUARD_S + (ROTATION_EXTRA_S if 'rotating-cuts' in args.jobs.split(',') else 0)
    failure = run_on_bench(args, profile, guard, jobs)
    if failure:
        print('FAILED: %s (files kept in %s)' % (failure, args.work), flush=True)
        return 1
    # 512 MiB of files; the logs stay.
    for d in WORK_DIRS:
        shutil.rmtree(os.path.join(args.work, d), ignore_errors=True)
    log('passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
