#!/usr/bin/python3
"""A share's address given to tavrel-copy, resolved through a real desktop
VFS: one SMB host of the host bench, mounted by gvfs (its daemon on a private
session bus, its FUSE bridge under the bench's runtime folder). The address
smb://HOST/share/FILE must become the FUSE path of that mount and copy to
the byte; the address of a share the server does not have is refused; a --data folder that
does not exist yet is made.

With --window, the window's own test pastes the same address into the
source list and must list the mount's path; then, with a second host hung,
the window's Go must return within its bounded wait while the first host
copies the file (HungGoTest.GoReturnsWhileARealShareHangs).

Usage: share_address_test.py --driver TAVREL_COPY --hosts HOSTS --work DIR
                             [--window WINDOW_TESTS]
Exits 0 on success, 1 on failure, 77 (skipped) where the machine cannot
run the bench (no root, no /dev/fuse, no Samba or gvfs).
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import threading
import time

import bench_lock

SKIP = 77
FILE_NAME = 'share.img'
SIZE = 5 * 1024 * 1024 + 4321


def skip(reason):
    print('SKIPPED: ' + reason, flush=True)
    sys.exit(SKIP)


def check_machine(hosts):
    path = os.environ.get('PATH', '').split(os.pathsep)
    os.environ['PATH'] = os.pathsep.join(path + [d for d in ('/usr/sbin', '/sbin') if d not in path])
    if os.geteuid() != 0:
        skip('needs root (the host bench shapes links and mounts shares)')
    if not os.path.exists('/dev/fuse'):
        skip('no /dev/fuse: gvfsd-fuse cannot mount')
    for tool in ('tc', 'iptables', 'smbd', 'gio', 'dbus-daemon', '/usr/libexec/gvfsd-fuse'):
        if not shutil.which(tool):
            skip('%s is missing (scripts/install-deps.sh test installs it)' % tool)
    if not os.access(hosts, os.X_OK):
        skip('the host bench is not at %s' % hosts)


class Bench:
    """The bench's lock protocol: hold the lock while the hosts are up, and
    take down hosts that a killed run left up."""

    def __init__(self, hosts, bench_dir):
        self.hosts_path = hosts
        self.bench_dir = bench_dir
        self.env = dict(os.environ, HOSTBENCH_DIR=bench_dir)
        self.lock_file = None

    def hosts(self, *args, env=None):
        r = subprocess.run([self.hosts_path, *args], env=env or self.env, text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=180)
        if r.returncode != 0:
            raise SystemExit('hosts %s failed (%d):\n%s' % (' '.join(args), r.returncode, r.stdout))

    def lock(self):
        self.lock_file = bench_lock.take_bench(
            self.bench_dir,
            lambda previous: self.hosts('down', env=dict(os.environ, HOSTBENCH_DIR=previous)),
            SystemExit)

    def down(self):
        try:
            self.hosts('down')
        finally:
            self.lock_file.close()


def hung_share_at_go(args, bench, env, run):
    """Go in the window (offscreen) with host 2 hung: Go returns within the
    bounded wait, host 1 copies the file, and the run completes while host 2
    still hangs. Host 2 comes back once the window test has passed: a thread
    of it is stuck in a gvfs open until then."""
    def mount_path(host):
        return os.path.join(run, 'gvfs', 'smb-share:server=127.0.1.%d,share=share' % host,
                            FILE_NAME)

    bench.hosts('hang', '2')
    window = subprocess.Popen(
        [args.window, '--gtest_filter=HungGoTest.GoReturnsWhileARealShareHangs'],
        env=dict(env, QT_QPA_PLATFORM='offscreen', TAVREL_HUNG_SOURCE=mount_path(2),
                 TAVREL_SOUND_SOURCE=mount_path(1)),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # A hang guard: a window test that never ends is killed.
    guard = threading.Timer(240, window.kill)
    guard.start()
    lines = []
    restored = False
    try:
        for line in window.stdout:
            lines.append(line)
            print(line, end='', flush=True)
            if not restored and line.startswith(('[       OK ]', '[  FAILED  ]')):
                bench.hosts('restore', '2')
                restored = True
        window.wait()
    finally:
        guard.cancel()
        if not restored:
            bench.hosts('restore', '2')
    out = ''.join(lines)
    if window.returncode != 0 or '[  PASSED  ] 1 test' not in out or 'SKIPPED' in out:
        return ['Go in the window with a hung share (exit %s):\n%s'
                % (window.returncode, out[-3000:])]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--driver', required=True)
    parser.add_argument('--hosts', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--window')
    args = parser.parse_args()
    check_machine(args.hosts)

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    source = os.path.join(args.work, FILE_NAME)
    with open(source, 'wb') as out:
        out.write(os.urandom(SIZE))
    bench = Bench(args.hosts, os.path.join(args.work, 'bench'))
    bench.lock()
    failures = []
    try:
        bench.hosts('up', '2', '--rate', '100mbit', '--proto', 'smb', '--client', 'gvfs', source)
        run = os.path.join(bench.bench_dir, 'run')
        # The desktop session that mounted the share: its bus and runtime folder.
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS='unix:path=' + os.path.join(run, 'bus'),
                   XDG_RUNTIME_DIR=run)

        def copy(data, *sources):
            return subprocess.run([args.driver, '--events', '--data', data, *sources], env=env,
                                  text=True, capture_output=True, timeout=240)

        data = os.path.join(args.work, 'not', 'yet', 'data')
        done = copy(data, 'smb://127.0.1.1/share/' + FILE_NAME)
        rows = [line for line in done.stdout.splitlines() if line.startswith('row 0 ')]
        if done.returncode != 0:
            failures.append('the copy from the share ended %d: %s' % (done.returncode,
                                                                      done.stderr))
        elif not filecmp.cmp(source, os.path.join(data, FILE_NAME), shallow=False):
            failures.append('the copy from the share differs from the file')
        elif not any('Done' in line for line in rows):
            failures.append('the share row never finished: %s' % rows[-3:])

        if args.window:
            mount_path = os.path.join(run, 'gvfs', 'smb-share:server=127.0.1.1,share=share',
                                      FILE_NAME)
            pasted = subprocess.run(
                [args.window, '--gtest_filter=SourceDropTest.APastedShareAddressListsItsMountsPath'],
                env=dict(env, QT_QPA_PLATFORM='offscreen',
                         TAVREL_SHARE_URI='smb://127.0.1.1/share/' + FILE_NAME,
                         TAVREL_SHARE_PATH=mount_path),
                text=True, capture_output=True, timeout=120)
            if pasted.returncode != 0 or '[  PASSED  ] 1 test' not in pasted.stdout or \
                    'SKIPPED' in pasted.stdout:
                failures.append('the window did not list the mount path:\n' +
                                pasted.stdout[-3000:])

        if args.window:
            failures += hung_share_at_go(args, bench, env, run)

        # Not mounted, so tavrel-copy mounts it: the server has no such share.
        refused = copy(os.path.join(args.work, 'refused'), 'smb://127.0.1.1/other/' + FILE_NAME)
        if refused.returncode != 2 or 'could not be mounted' not in refused.stderr:
            failures.append('an address no mount serves gave %d: %s' % (refused.returncode,
                                                                        refused.stderr))
    finally:
        bench.down()
    if failures:
        raise SystemExit('; '.join(failures))
    print('a share address copied through gvfs; an unmounted one refused')


if __name__ == '__main__':
    main()
