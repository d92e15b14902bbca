#!/usr/bin/python3
"""Shares mounted on demand through the desktop's VFS (gvfs on a private
session of the host bench, which itself mounts nothing):

- a guest share's address given to tavrel-copy is mounted and copied;
- the address of a share that does not exist is refused (exit 2), and so is
  one whose server takes the connection but never answers;
- a share that refuses guests: with no terminal tavrel-copy exits 2 and says
  why; on a terminal (a pty) it asks the user, domain and password, says a
  wrong password was not accepted, and with the right one mounts and copies;
- with --window, the window's test pastes the address of that share and
  answers its login dialog (a wrong password first).

Usage: mount_on_demand_test.py --driver TAVREL_COPY --hosts HOSTS --work DIR
                               [--window WINDOW_TESTS] [--only guest]
Exits 0 on success, 1 on failure, 77 (skipped) where the machine cannot run
the bench (no root, no /dev/fuse, no Samba or gvfs).
"""
import argparse
import filecmp
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import time

from share_address_test import Bench, check_machine

FILE_NAME = 'mounted.img'
SIZE = 3 * 1024 * 1024 + 777
USER = 'hostbench'
PASSWORD = 'Mount-0n-demand'
SHARE = 'smb://127.0.1.1/share'


def bench_env(bench):
    r = subprocess.run([bench.hosts_path, 'env'], env=bench.env, text=True,
                       capture_output=True, timeout=60, check=True)
    env = dict(os.environ, GVFS_REMOTE_VOLUME_MONITOR_IGNORE='1')
    env.update(line.split('=', 1) for line in r.stdout.split())
    return env


def mount_path(env, host=1):
    return os.path.join(env['XDG_RUNTIME_DIR'], 'gvfs',
                        'smb-share:server=127.0.1.%d,share=share' % host)


def copy_without_terminal(driver, env, data, address):
    # A session of its own: no controlling terminal to open.
    return subprocess.run([driver, '--data', data, address], env=env, text=True,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=240,
                          start_new_session=True)


class Terminal:
    """tavrel-copy on a pseudo-terminal of its own, answered as a user would."""

    def __init__(self, driver, env, data, address):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(driver, [driver, '--data', data, address], env)
        self.seen = b''

    def wait_for(self, text, limit=180):
        deadline = time.monotonic() + limit
        while text.encode() not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError('the terminal never showed %r; it showed:\n%s' %
                                     (text, self.seen.decode(errors='replace')))
            ready, _, _ = select.select([self.fd], [], [], min(left, 1))
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b''
                if not chunk:
                    raise AssertionError('the terminal closed before %r:\n%s' %
                                         (text, self.seen.decode(errors='replace')))
                self.seen += chunk
        shown, self.seen = self.seen, self.seen[self.seen.index(text.encode()) + len(text):]
        return shown.decode(errors='replace')

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def login(self, user, password, answer_remember=True):
        self.wait_for('User [')
        self.wait_for(']: ')
        self.type(user + '\r')
        self.wait_for('Domain [')
        self.wait_for(']: ')
        self.type('\r')
        self.wait_for('Password: ')
        self.type(password + '\r')
        self.wait_for('[y/N]: ')
        if answer_remember:
            self.type('\r')

    def finish(self, limit=240):
        """Everything it still shows, and its exit code."""
        deadline = time.monotonic() + limit
        rest = self.seen
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 1)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b''
                if not chunk:
                    break
                rest += chunk
        else:
            os.kill(self.pid, signal.SIGKILL)
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return rest.decode(errors='replace'), os.waitstatus_to_exitcode(status)


def check_guest(args, bench, source, failures):
    bench.hosts('up', '1', '--rate', '100mbit', '--proto', 'smb', '--client', 'gvfs',
                '--no-mount', source)
    env = bench_env(bench)
    data = os.path.join(args.work, 'guest')
    done = copy_without_terminal(args.driver, env, data, '%s/%s' % (SHARE, FILE_NAME))
    if done.returncode != 0:
        failures.append('the guest share was not mounted and copied (%d): %s' %
                        (done.returncode, done.stderr.strip()))
    elif not filecmp.cmp(source, os.path.join(data, FILE_NAME), shallow=False):
        failures.append('the copy from the guest share differs from the file')
    if not os.path.isdir(mount_path(env)):
        failures.append('no gvfs mount of the guest share: %s' %
                        os.listdir(os.path.join(env['XDG_RUNTIME_DIR'], 'gvfs')))
    missing = copy_without_terminal(args.driver, env, os.path.join(args.work, 'missing'),
                                    'smb://127.0.1.1/other/' + FILE_NAME)
    if missing.returncode != 2 or 'could not be mounted' not in missing.stderr:
        failures.append('a share that does not exist gave %d: %s' %
                        (missing.returncode, missing.stderr.strip()))

    # A server that takes the connection but never answers: the mount gives up.
    subprocess.run(['gio', 'mount', '-u', SHARE], env=env, capture_output=True, timeout=60)
    bench.hosts('freeze', '1')
    try:
        frozen = copy_without_terminal(args.driver, env, os.path.join(args.work, 'frozen'),
                                       '%s/%s' % (SHARE, FILE_NAME))
    finally:
        bench.hosts('restore', '1')
    if frozen.returncode != 2 or 'did not answer within' not in frozen.stderr:
        failures.append('a frozen server gave %d: %s' % (frozen.returncode,
                                                         frozen.stderr.strip()))


def check_share_down(args, bench, failures):
    """One of two shares cannot be reached at the start: its row is down, the
    other copies, and the row that was down reads once its share answers."""
    big = os.path.join(args.work, 'big.img')
    with open(big, 'wb') as out:
        out.write(os.urandom(24 * 1024 * 1024))
    bench.hosts('up', '2', '--rate', '4mbit', '--proto', 'smb', '--client', 'gvfs',
                '--no-mount', big)
    env = bench_env(bench)
    rows = ['smb://127.0.1.%d/share/big.img' % host for host in (1, 2)]
    for fault in ('cut', 'freeze'):
        bench.hosts(fault, '2')
        data = os.path.join(args.work, 'down-' + fault)
        err_path = os.path.join(args.work, 'down-%s.err' % fault)
        with open(err_path, 'w') as err:
            run = subprocess.Popen([args.driver, '--data', data, '--events', '-b', '256'] + rows,
                                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=err, text=True, start_new_session=True)
            try:
                # Restored once the run has begun without it: its worker
                # mounts it then and reads.
                deadline = time.monotonic() + 120
                while 'source 2 is down' not in open(err_path).read() and \
                        time.monotonic() < deadline and run.poll() is None:
                    time.sleep(0.2)
                bench.hosts('restore', '2')
                out, _ = run.communicate(timeout=400)
            except subprocess.TimeoutExpired:
                run.kill()
                out, _ = run.communicate()
        said = open(err_path).read()
        if run.returncode != 0 or 'source 2 is down' not in said:
            failures.append('a %s share beside a sound one gave %d:\n%s' %
                            (fault, run.returncode, said[-2000:]))
            continue
        if not filecmp.cmp(big, os.path.join(data, 'big.img'), shallow=False):
            failures.append('the copy with a %s share beside a sound one differs' % fault)
        read = [line for line in out.splitlines() if line.startswith('row 1 read ')]
        if not read or read[-1] == 'row 1 read 0':
            failures.append('the %s share, restored during the run, was never read: %s' %
                            (fault, read[-3:]))
        subprocess.run(['gio', 'mount', '-u', rows[1].rsplit('/', 1)[0]], env=env,
                       capture_output=True, timeout=60)


def check_login(args, bench, source, failures):
    bench.hosts('up', '2', '--rate', '100mbit', '--proto', 'smb', '--client', 'gvfs',
                '--no-mount', '--smb-user', '%s:%s' % (USER, PASSWORD), source)
    env = bench_env(bench)
    address = '%s/%s' % (SHARE, FILE_NAME)

    alone = copy_without_terminal(args.driver, env, os.path.join(args.work, 'alone'), address)
    if alone.returncode != 2 or 'no terminal to ask on' not in alone.stderr:
        failures.append('without a terminal: %d: %s' % (alone.returncode, alone.stderr.strip()))

    # A wrong password, then the end of input.
    wrong = Terminal(args.driver, env, os.path.join(args.work, 'wrong'), address)
    wrong.login(USER, 'not-' + PASSWORD)
    wrong.wait_for('not accepted')
    wrong.wait_for('User [%s]: ' % USER)
    wrong.type('\x04')
    shown, code = wrong.finish()
    if code != 2 or 'was not accepted' not in shown:
        failures.append('a wrong password gave %d:\n%s' % (code, shown))

    # Stopped at the last question of a login (SIGTERM as a kill sends it, or
    # two SIGINTs): the mount is given up at the server before the program
    # ends, so the next login mounts the share at once. Left unanswered, gvfs
    # refused that share to every later mount for more than 20 minutes.
    # Host 2's share, so that host 1's is mounted only once: right after a
    # share is unmounted and mounted again, gvfs's FUSE bridge fails opens
    # for a few seconds.
    second = 'smb://127.0.1.2/share/' + FILE_NAME
    for how in ('SIGTERM', 'two SIGINTs'):
        stopped = Terminal(args.driver, env, os.path.join(args.work, 'stopped'), second)
        stopped.login(USER, PASSWORD, answer_remember=False)
        if how == 'SIGTERM':
            os.kill(stopped.pid, signal.SIGTERM)
        else:
            os.kill(stopped.pid, signal.SIGINT)
            os.kill(stopped.pid, signal.SIGINT)
        shown, code = stopped.finish(limit=60)
        if code not in (1, 2) or os.path.isdir(mount_path(env, 2)):
            failures.append('%s at a login question gave %d:\n%s' % (how, code, shown))
        after = Terminal(args.driver, env, os.path.join(args.work, 'after'), second)
        after.login(USER, PASSWORD)
        shown, code = after.finish()
        # Mounted: its path is shown (opens through it may fail for a moment
        # after the unmount of the round before).
        if 'server=127.0.1.2,share=share' not in shown or 'did not answer' in shown:
            failures.append('after %s at a login question, the next login did not mount the '
                            'share (%d):\n%s' % (how, code, shown))
        subprocess.run(['gio', 'mount', '-u', 'smb://127.0.1.2/share'], env=env,
                       capture_output=True, timeout=60)
        shutil.rmtree(os.path.join(args.work, 'after'), ignore_errors=True)

    # An empty password is not sent: it is not accepted, and asked again.
    empty = Terminal(args.driver, env, os.path.join(args.work, 'empty'), address)
    empty.wait_for('User [')
    empty.wait_for(']: ')
    empty.type(USER + '\r')
    empty.wait_for(']: ')
    empty.type('\r')
    empty.wait_for('Password: ')
    empty.type('\r')
    empty.wait_for('An empty password is not accepted')
    empty.wait_for('Password: ')
    empty.type('\x04')
    shown, code = empty.finish()
    if code != 2:
        failures.append('an empty password, then the end of input, gave %d:\n%s' % (code, shown))

    # A wrong password, then the right one.
    right = Terminal(args.driver, env, os.path.join(args.work, 'right'), address)
    right.login(USER, 'wrong')
    right.wait_for('not accepted')
    right.login(USER, PASSWORD)
    shown, code = right.finish()
    if PASSWORD in shown or 'wrong' in shown:
        failures.append('a password showed on the terminal:\n%s' % shown)
    if code != 0:
        failures.append('the login on the terminal did not copy (%d):\n%s' % (code, shown))
    elif not filecmp.cmp(source, os.path.join(args.work, 'right', FILE_NAME), shallow=False):
        failures.append('the copy from the share with a login differs from the file')

    if args.window:
        subprocess.run(['gio', 'mount', '-u', SHARE], env=env, capture_output=True, timeout=60)
        pasted = subprocess.run(
            [args.window, '--gtest_filter=WindowTest.APastedAddressOfAShareThatWantsALogin*'],
            env=dict(env, QT_QPA_PLATFORM='offscreen', TAVREL_LOGIN_URI=address,
                     TAVREL_LOGIN_PATH=os.path.join(mount_path(env), FILE_NAME),
                     TAVREL_LOGIN_USER=USER, TAVREL_LOGIN_PASSWORD=PASSWORD),
            text=True, capture_output=True, timeout=240)
        if pasted.returncode != 0 or '[  PASSED  ] 1 test' not in pasted.stdout or \
                'SKIPPED' in pasted.stdout:
            failures.append('the window did not mount through its dialog:\n' +
                            pasted.stdout[-3000:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--driver', required=True)
    parser.add_argument('--hosts', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--window')
    parser.add_argument('--only', choices=['guest', 'down'])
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
        if args.only != 'down':
            check_guest(args, bench, source, failures)
        if not args.only or args.only == 'down':
            check_share_down(args, bench, failures)
        if not args.only:
            check_login(args, bench, source, failures)
    except AssertionError as error:
        failures.append(str(error))
    finally:
        bench.down()
    if failures:
        print('\n'.join(failures), flush=True)
        sys.exit(1)
    print('shares mounted on demand: as a guest, with a login on the terminal%s' %
          (' and in the window' if args.window else ''))


if __name__ == '__main__':
    main()
