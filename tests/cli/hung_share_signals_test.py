#!/usr/bin/python3
"""tavrel-copy's signals while a share hangs.

The share is an sshfs mount of a local folder whose sftp server is stopped
(SIGSTOP): a read or a look-up on it that the kernel has passed to sshfs
waits, uninterruptibly, until the server goes on, as on a network share that
stopped answering. A process with a thread stuck there cannot finish exiting,
not even after SIGKILL.

  - A second SIGINT (a quit) gives its exit code to the caller at once, for a
    single file and for a folder.
  - SIGHUP and SIGTERM end a run as a quit does; every other signal whose
    default ends the process ends it by that signal, as the caller sees it.
    Either way the caller gets the end at once, the data folder is let go of
    (its lock, the job file, the .tmp) and every recorded block holds the
    source's bytes.
  - After a kill -9 of the process started, the program it left behind is
    named by the next one that the data folder turns away.
  - A stop while every row hangs before the start ends the look at the rows
    at once and says that no row answered; so does the look running out.

Usage: hung_share_signals_test.py PATH/tavrel-copy [CASE...]
Exit codes: 0 passed, 77 skipped (not root, no sshfs or FUSE), else failed.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SFTP_SERVERS = ['/usr/lib/openssh/sftp-server', '/usr/libexec/openssh/sftp-server',
                '/usr/lib/ssh/sftp-server']
BIG = 1 << 30          # sparse: read fast until the server stops
BLOCK = 1 << 20        # the default block size
GUARD = 60             # a hang guard, never a measurement

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAILED: ' + what, flush=True)
    return ok


def wait_until(predicate, guard=GUARD):
    deadline = time.monotonic() + guard
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def children(pid):
    try:
        with open('/proc/%d/task/%d/children' % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def thread_states(pid):
    states = []
    try:
        for task in os.listdir('/proc/%d/task' % pid):
            with open('/proc/%d/task/%s/stat' % (pid, task)) as f:
                states.append(f.read().rsplit(')', 1)[1].split()[0])
    except OSError:
        pass
    return states


def waits_on_fuse(pid):
    """Whether a thread waits for an answer from a FUSE server (at first in
    an interruptible sleep), or in an uninterruptible one."""
    try:
        for task in os.listdir('/proc/%d/task' % pid):
            with open('/proc/%d/task/%s/wchan' % (pid, task)) as f:
                if f.read() == 'request_wait_answer':
                    return True
    except OSError:
        pass
    return 'D' in thread_states(pid)


def gone(pid):
    """Ended for good: no thread left, whoever reaps it."""
    states = thread_states(pid)
    return not states or (states == ['Z'])


class FrozenShare:
    """A folder served over sshfs by an sftp server of its own, which can
    be stopped and let go on."""

    def __init__(self, work, name, server):
        self.served = os.path.join(work, name + '-served')
        self.mount = os.path.join(work, name)
        os.makedirs(self.served)
        os.makedirs(self.mount)
        script = os.path.join(work, name + '-ssh')
        self.pid_file = os.path.join(work, name + '-server.pid')
        # sshfs starts its "ssh" detached: the server says who it is.
        with open(script, 'w') as f:
            f.write('#!/bin/sh\necho $$ > %s\nexec %s\n' % (self.pid_file, server))
        os.chmod(script, 0o755)
        self.sshfs = subprocess.Popen(
            ['sshfs', '-f', '-o', 'ssh_command=%s,ro' % script, 'x:' + self.served, self.mount],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: os.path.ismount(self.mount) and os.path.exists(self.pid_file)):
            raise RuntimeError('sshfs did not mount ' + self.mount)
        with open(self.pid_file) as f:
            self.server = int(f.read())

    def freeze(self):
        os.kill(self.server, signal.SIGSTOP)

    def thaw(self):
        os.kill(self.server, signal.SIGCONT)

    def close(self):
        try:
            self.thaw()
        except OSError:
            pass
        subprocess.run(['fusermount', '-u', '-z', self.mount], stderr=subprocess.DEVNULL)
        self.sshfs.terminate()
        try:
            os.kill(self.server, signal.SIGTERM)
        except OSError:
            pass
        try:
            self.sshfs.wait(GUARD)
        except subprocess.TimeoutExpired:
            self.sshfs.kill()


class Run:
    """A tavrel-copy started as a shell starts it; its output in files."""

    def __init__(self, copy, work, data, args, name):
        self.out = os.path.join(work, name + '.out')
        self.err = os.path.join(work, name + '.err')
        with open(self.out, 'wb') as out, open(self.err, 'wb') as err:
            self.proc = subprocess.Popen([copy, '--data', data, '--events'] + args,
                                         stdout=out, stderr=err)
        self.program = None

    def output(self):
        with open(self.out, errors='replace') as f:
            return f.read()

    def errors(self):
        with open(self.err, errors='replace') as f:
            return f.read()

    def find_program(self):
        if not wait_until(lambda: children(self.proc.pid)):
            raise RuntimeError('tavrel-copy started no program')
        self.program = children(self.proc.pid)[0]
        return self.program

    def stuck(self):
        """Waits until a thread of the program waits on the share."""
        return wait_until(lambda: waits_on_fuse(self.program))

    def ended_at_once(self):
        """The caller sees the end while the share still hangs."""
        try:
            self.proc.wait(GUARD)
            return True
        except subprocess.TimeoutExpired:
            return False

    def tail(self):
        return 'stdout:\n%s\nstderr:\n%s' % (self.output()[-1500:], self.errors())


def lock_is_free(copy, work, data):
    """Another program takes the data folder (to delete a job it has not)."""
    result = subprocess.run([copy, '--data', data, '--delete', 'Job_99'], timeout=GUARD,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return 'already running' not in result.stderr, result.stderr


def holds_data_folder(pid, data):
    """Whether the process still has a file of the data folder open."""
    try:
        fds = os.listdir('/proc/%d/fd' % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            target = os.readlink('/proc/%d/fd/%s' % (pid, fd))
        except OSError:
            continue
        if target == data or target.startswith(data + '/'):
            return True
    return False


def records_backed(data, tmp_rel):
    """Every record in the job file is a whole block of zeros in the .tmp
    (the sources are sparse); the number of records."""
    with open(os.path.join(data, 'tavrel.ini'), 'rb') as f:
        text = f.read().decode('latin-1')
    offsets = [(int(m.group(1)), int(m.group(2)))
               for m in re.finditer(r'^Ofs_(\d+)=(\d+)\r?$', text, re.M)]
    if not offsets:
        return 0
    with open(os.path.join(data, tmp_rel), 'rb') as f:
        for offset, length in offsets:
            f.seek(offset)
            block = f.read(length)
            if len(block) != length or block.count(0) != length:
                raise AssertionError('record %d+%d is not backed' % (offset, length))
    return len(offsets)


class Bench:
    def __init__(self, copy, work):
        self.copy = copy
        self.work = work
        self.count = 0

    def share(self, name):
        return FrozenShare(self.work, name, SERVER)

    def data(self):
        self.count += 1
        path = os.path.join(self.work, 'data%d' % self.count)
        os.makedirs(path)
        return path

    def start(self, data, args):
        return Run(self.copy, self.work, data, args, 'run%d' % self.count)

    def hung_in_a_read(self, share, folder, name):
        """A run that reads from `share` until the share hangs under it: a
        folder run of `name`'s folder, or a single file run."""
        served = share.served
        if folder:
            served = os.path.join(served, name)
            os.makedirs(served)
        with open(os.path.join(served, 'big.bin'), 'wb') as f:
            f.truncate(BIG)
        data = self.data()
        source = os.path.join(share.mount, name) if folder else os.path.join(share.mount,
                                                                             'big.bin')
        if not folder:
            os.rename(os.path.join(served, 'big.bin'), os.path.join(served, name))
            source = os.path.join(share.mount, name)
        run = self.start(data, [source])
        run.find_program()
        if not wait_until(lambda: re.search(r'^row 0 read [1-9]', run.output(), re.M)):
            raise RuntimeError('the run did not read:\n' + run.tail())
        share.freeze()
        if not run.stuck():
            raise RuntimeError('no read hung:\n' + run.tail())
        tmp = os.path.join(name, 'big.bin.tmp') if folder else name + '.tmp'
        return run, data, tmp

    def after(self, run, share, data, tmp, what):
        """What holds after any end while the share hangs."""
        free, err = lock_is_free(self.copy, self.work, data)
        check(free, '%s: the data folder is still held: %s' % (what, err))
        check(not holds_data_folder(run.program, data),
              '%s: the program still has a file of the data folder open' % what)
        try:
            records_backed(data, tmp)
        except (AssertionError, OSError) as error:
            check(False, '%s: %s' % (what, error))
        share.thaw()
        check(wait_until(lambda: gone(run.program)), '%s: the program never ended' % what)


def second_sigint_gives_the_prompt_back(bench):
    share = bench.share('quit')
    try:
        for folder in (False, True):
            what = 'second SIGINT, %s' % ('folder' if folder else 'single file')
            run, data, tmp = bench.hung_in_a_read(share, folder, 'q%d' % folder)
            run.proc.send_signal(signal.SIGINT)
            wait_until(lambda: 'stopping cancel' in run.output())
            run.proc.send_signal(signal.SIGINT)
            if check(run.ended_at_once(), '%s: the caller waits for the hung read' % what):
                check(run.proc.returncode == 1, '%s: exit %s, not 1\n%s' % (
                    what, run.proc.returncode, run.tail()))
                check('Quit with' in run.errors(), '%s: no quit said\n%s' % (what, run.tail()))
            bench.after(run, share, data, tmp, what)
    finally:
        share.close()


QUITTING = [signal.SIGHUP, signal.SIGTERM]
DEADLY = [signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM,
          signal.SIGPROF, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGPWR, signal.SIGRTMIN + 2]


def signals_end_a_hung_run(bench):
    share = bench.share('signals')
    try:
        for number, sig in enumerate(QUITTING + DEADLY):
            folder = number % 2 == 1
            what = '%s, %s' % (signal.Signals(sig).name if sig < signal.SIGRTMIN else
                               'SIGRTMIN+%d' % (sig - signal.SIGRTMIN),
                               'folder' if folder else 'single file')
            run, data, tmp = bench.hung_in_a_read(share, folder, 's%d' % number)
            run.proc.send_signal(sig)
            if not check(run.ended_at_once(), '%s: the caller waits for the hung read' % what):
                run.proc.kill()
                run.proc.wait()
            elif sig in QUITTING:
                check(run.proc.returncode == 1, '%s: exit %s, not 1\n%s' % (
                    what, run.proc.returncode, run.tail()))
                check('Quit with' in run.errors(), '%s: no quit said\n%s' % (what, run.tail()))
            else:
                check(run.proc.returncode == -sig, '%s: ended with %s, not by the signal\n%s' % (
                    what, run.proc.returncode, run.tail()))
            bench.after(run, share, data, tmp, what)
    finally:
        share.close()


def kill_9_names_the_holder(bench):
    share = bench.share('kill')
    try:
        with open(os.path.join(share.served, 'k.bin'), 'wb') as f:
            f.truncate(BLOCK)
        # A look-up that the server has been asked: after SIGKILL the kernel
        # waits for its answer uninterruptibly, the lock held meanwhile.
        share.freeze()
        data = bench.data()
        run = bench.start(data, [os.path.join(share.mount, 'k.bin')])
        run.find_program()
        check(run.stuck(), 'kill -9: no look-up hung')
        run.proc.kill()
        run.proc.wait()
        again = subprocess.run([bench.copy, '--data', data, '--delete', 'Job_99'],
                               timeout=GUARD, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
        check('already running' in again.stderr and
              ('process %d' % run.program) in again.stderr,
              'after kill -9 the refusal does not name the program %d: %s' % (
                  run.program, again.stderr))
        share.thaw()
        check(wait_until(lambda: gone(run.program)), 'kill -9: the program never ended')
        free, err = lock_is_free(bench.copy, bench.work, data)
        check(free, 'kill -9: the data folder stays held once the program has ended: ' + err)
    finally:
        share.close()


def stop_while_no_row_answers(bench):
    shares = [bench.share('h1'), bench.share('h2')]
    try:
        for share in shares:
            os.makedirs(os.path.join(share.served, 'tree'))
            with open(os.path.join(share.served, 'tree', 'a.bin'), 'wb') as f:
                f.truncate(BLOCK)
            share.freeze()
        rows = [os.path.join(share.mount, 'tree') for share in shares]
        for stop in (True, False):
            what = 'rows hung at the start, %s' % ('a SIGINT' if stop else 'no signal')
            data = bench.data()
            run = bench.start(data, rows)
            run.find_program()
            check(run.stuck(), what + ': no look hung')
            if stop:
                run.proc.send_signal(signal.SIGINT)
            check(run.ended_at_once(), what + ': the look goes on')
            said = run.errors() + run.output()
            check('no row answered' in said.lower(), '%s: not said that no row answered\n%s'
                  % (what, run.tail()))
            check('nothing to copy' not in said, '%s: said there is nothing to copy\n%s'
                  % (what, run.tail()))
            check(run.proc.returncode == (1 if stop else 2), '%s: exit %s\n%s' % (
                what, run.proc.returncode, run.tail()))
    finally:
        for share in shares:
            share.close()


CASES = {
    'quit': second_sigint_gives_the_prompt_back,
    'signals': signals_end_a_hung_run,
    'kill9': kill_9_names_the_holder,
    'start': stop_while_no_row_answers,
}

SERVER = next((path for path in SFTP_SERVERS if os.path.exists(path)), None)


def main():
    copy = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0 or not SERVER or not shutil.which('sshfs') or \
            not os.path.exists('/dev/fuse'):
        print('skipped: needs root, /dev/fuse, sshfs and an sftp server')
        return 77
    names = sys.argv[2:] or list(CASES)
    work = tempfile.mkdtemp(prefix='tavrel-hung-')
    bench = Bench(copy, work)
    try:
        for name in names:
            print('case ' + name, flush=True)
            CASES[name](bench)
    finally:
        for entry in os.listdir(work):
            path = os.path.join(work, entry)
            if os.path.ismount(path):
                subprocess.run(['fusermount', '-u', '-z', path], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print('%d failed' % len(failures))
        return 1
    print('passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
