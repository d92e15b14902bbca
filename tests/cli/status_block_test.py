#!/usr/bin/python3
"""tavrel-copy on a real pseudo-terminal: the status block is redrawn in
place, never wider than the terminal, with figures that agree with each
other, every source's state (Wait, Done) and bytes read, and the last line
says "Completed".

Usage: status_block_test.py PATH/tavrel-copy
"""
import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

COLUMNS = 60
SIZE = 4 << 20


class Screen:
    """Just enough of a terminal for what the status block sends: text,
    CR, LF, cursor up (ESC [ n A) and erase to the end (ESC [ J). Every
    erase is a redraw: the screen as it stood before it is kept."""

    def __init__(self):
        self.lines = ['']
        self.row = 0
        self.col = 0
        self.snapshots = []

    def feed(self, text):
        for part in re.split(r'(\x1b\[[0-9]*[A-Za-z]|\r|\n)', text):
            if not part:
                continue
            if part == '\r':
                self.col = 0
            elif part == '\n':
                self.row += 1
                while len(self.lines) <= self.row:
                    self.lines.append('')
            elif part.startswith('\x1b['):
                code, arg = part[-1], part[2:-1]
                if code == 'A':
                    self.row = max(0, self.row - int(arg or '1'))
                elif code == 'J':
                    self.snapshots.append(list(self.lines))
                    line = self.lines[self.row]
                    self.lines[self.row] = line[:self.col]
                    del self.lines[self.row + 1:]
                else:
                    raise AssertionError('unexpected escape sequence %r' % part)
            else:
                line = self.lines[self.row].ljust(self.col)
                self.lines[self.row] = line[:self.col] + part + line[self.col + len(part):]
                self.col += len(part)


def fail(message, screen=None):
    print('FAILED: ' + message)
    if screen is not None:
        print('screen:\n' + '\n'.join(screen))
    sys.exit(1)


def main():
    program = sys.argv[1]
    work = tempfile.mkdtemp(prefix='tavrel-pty-')
    try:
        # A folder name long enough that the source lines must be shortened.
        folder = os.path.join(work, 'a-folder-with-a-rather-long-name-for-the-sources')
        os.makedirs(folder)
        data = os.path.join(work, 'data')
        os.makedirs(data)
        source = os.path.join(folder, 'data.bin')
        content = bytes((i * 7 + i // 251) % 256 for i in range(SIZE))
        with open(source, 'wb') as f:
            f.write(content)
        # The second source is offline: its worker shows Wait and rests 1.5 s,
        # so the run lasts several ticks.
        offline = os.path.join(folder, 'offline', 'data.bin')

        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 24, COLUMNS, 0, 0))
        env = dict(os.environ, TERM='xterm')
        child = subprocess.Popen(
            [program, '--data', data, '--block-size=64', '--pause=1500', source, offline],
            stdin=slave, stdout=slave, stderr=subprocess.PIPE, env=env, close_fds=True)
        os.close(slave)
        output = b''
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the child closed the terminal
                    break
                if not chunk:
                    break
                output += chunk
            elif child.poll() is not None:
                break
        status = child.wait(timeout=60)
        errors = child.stderr.read().decode()
        os.close(master)

        screen = Screen()
        screen.feed(output.decode('utf-8', 'replace'))
        final = [line for line in screen.lines if line]
        if status != 0:
            fail('exit status %d, stderr %r' % (status, errors), final)
        if errors:
            fail('stderr is not empty: %r' % errors, final)
        with open(os.path.join(data, 'data.bin'), 'rb') as f:
            if f.read() != content:
                fail('the assembled file differs from the source')

        if len(screen.snapshots) < 3:
            fail('the block was drawn %d times' % len(screen.snapshots), final)
        bar = re.compile(r'Job_1  data\.bin  \[([#.]{20})\]  +(\d+)%  (\d+) Kbps$')
        figures = re.compile(r'Size: (\d+) of 4096 kbytes  elapsed (\d+:\d+:\d+)'
                             r'  left (\d+:\d+:\d+|\?)$')
        states = set()
        ticks = 0
        for shot in screen.snapshots + [screen.lines]:
            for line in shot:
                if len(line) >= COLUMNS:
                    fail('a line as wide as the terminal wraps: %r' % line, shot)
            lines = [line for line in shot if line]
            if len(lines) < 4 or not lines[0].startswith('Job_1  data.bin'):
                continue
            head = bar.match(lines[0])
            tick = figures.match(lines[1])
            if head and tick:
                ticks += 1
                percent, done = int(head.group(2)), int(tick.group(1))
                if percent != done * 100 // 4096:
                    fail('%d%% does not go with %d of 4096 kbytes' % (percent, done), shot)
                if head.group(1).count('#') != percent * 20 // 100:
                    fail('the bar does not show %d%%' % percent, shot)
            for line in lines[2:4]:
                match = re.match(r'  (\S+) +(\d+)  (\S+)$', line)
                if match:
                    states.add((lines.index(line) - 2, match.group(1)))
                    if not match.group(3).endswith('/data.bin'):
                        fail('a source line lost the file name: %r' % line, shot)
        if ticks < 2:
            fail('%d ticks with figures' % ticks, final)
        # Whether the first source is caught copying depends on the disk's
        # speed; the offline one rests 1.5 s, so its Wait is always drawn.
        shown = {state for _, state in states}
        if not shown <= {'-', 'Open', 'Copy', 'Wait', 'Done'}:
            fail('unexpected states %s' % sorted(shown), final)
        for wanted in [(0, 'Done'), (1, 'Wait'), (1, 'Done')]:
            if wanted not in states:
                fail('source %d never showed %s (saw %s)' % (wanted[0] + 1, wanted[1],
                                                             sorted(states)), final)

        if not bar.match(final[0]) or '[####################]  100%' not in final[0]:
            fail('the last block does not show 100%', final)
        if not re.match(r'  Done +%d  \.\.\..*/data\.bin$' % SIZE, final[2]):
            fail('the first source does not end Done with every byte read', final)
        if not re.match(r'  Done +0  \.\.\..*/offline/data\.bin$', final[3]):
            fail('the offline source does not end Done with nothing read', final)
        if final[-1] != 'Completed: ' + os.path.join(data, 'data.bin'):
            fail('the last line is not "Completed: <file>"', final)
        print('status block: %d redraws, %d ticks, states %s' % (
            len(screen.snapshots), ticks, sorted(states)))
        print('\n'.join(final))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
