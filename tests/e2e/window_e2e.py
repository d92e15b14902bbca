#!/usr/bin/python3
"""Uses the real Tavrel window the way a person would, through the
accessibility bus: adds sources through the file dialog (by accessible text
and by keystrokes), reads window titles as the X server holds them, sets the
block size, presses Go, watches the status bar, cancels a run and resumes it,
and checks the files that land in the data folder.

Started by run_e2e.sh, which provides the X display, the D-Bus session and the
accessibility bus. Prints every step so that a failure is readable on its own.
"""

import argparse
import filecmp
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback

parser = argparse.ArgumentParser()
parser.add_argument("--program", required=True)
parser.add_argument("--work", required=True)
parser.add_argument("--pidfile", required=True)
parser.add_argument("--a11y-address", required=True)
args = parser.parse_args()

# The driver talks to the accessibility bus directly; the program under test
# must not inherit this (it would join the bus without being visible).
os.environ["AT_SPI_BUS_ADDRESS"] = args.a11y_address
import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
T0 = time.monotonic()


class Failure(Exception):
    pass


def log(message):
    print(f"[{time.monotonic() - T0:6.2f}s] {message}", flush=True)


def check(condition, message):
    if not condition:
        raise Failure(message)
    log(f"  ok: {message}")


def pump():
    """Lets the accessibility library deliver the events it has queued."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def wait_for(what, probe, timeout=20.0, interval=0.05):
    """Polls probe() until it gives a true value; returns that value."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        pump()
        try:
            value = probe()
            if value:
                return value
        except (GLib.GError, LookupError, NotImplementedError, AttributeError) as error:
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(interval)


# ---------------------------------------------------------------- X side


def xdotool(*words):
    result = subprocess.run(["xdotool", *map(str, words)], capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise Failure(f"xdotool {' '.join(map(str, words))} failed: {result.stderr.strip()}")
    return result.stdout.strip()


def visible_windows(pid):
    try:
        return xdotool("search", "--onlyvisible", "--pid", pid).split()
    except Failure:
        return []  # xdotool reports "no match" as an error


def focus_window(wid):
    # There is no window manager: after a dialog closes the focus falls to
    # the root window, so a window gets it back explicitly before any key.
    xdotool("windowfocus", "--sync", wid)


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], capture_output=True, timeout=30)


# ---------------------------------------------------------------- a11y side


def children(node):
    try:
        count = node.childCount
    except GLib.GError:
        return []
    found = []
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except GLib.GError:
            continue
        if child is not None:
            found.append(child)
    return found


# Containers whose children are cells or file entries: never searched into.
CELL_CONTAINERS = {pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_TREE, pyatspi.ROLE_LIST}


def find_all(root, predicate):
    found, queue = [], [root]
    while queue:
        node = queue.pop(0)
        try:
            if predicate(node):
                found.append(node)
            if node.getRole() in CELL_CONTAINERS and node is not root:
                continue
        except GLib.GError:
            continue
        queue.extend(children(node))
    return found


def find(root, what, predicate):
    nodes = find_all(root, predicate)
    if not nodes:
        raise LookupError(f"no {what}")
    return nodes[0]


def named(role, name=None):
    def predicate(node):
        return node.getRole() == role and (name is None or node.name == name)

    return predicate


def has_state(node, state):
    return node.getState().contains(state)


def do_action(node, *names):
    action = node.queryAction()
    available = [action.getName(i) for i in range(action.nActions)]
    for i, name in enumerate(available):
        if name in names:
            action.doAction(i)
            return
    raise Failure(f"'{node.name}' offers no action {names}; it has {available}")


def extents_centre(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x + box.width // 2, box.y + box.height // 2


def dump_tree(node, depth=0, out=None, limit=400):
    out = [] if out is None else out
    if len(out) >= limit:
        return out
    try:
        states = [pyatspi.stateToString(s) for s in node.getState().getStates()]
        keep = [s for s in states if s in ("focused", "enabled", "showing", "selected")]
        out.append(f"{'  ' * depth}{node.getRoleName()} '{node.name}' {keep}")
        if node.getRole() in CELL_CONTAINERS and depth > 0:
            table_rows = read_table(node) if node.getRole() != pyatspi.ROLE_LIST else []
            for row in table_rows:
                out.append(f"{'  ' * (depth + 1)}row {row}")
            return out
    except (GLib.GError, NotImplementedError):
        return out
    for child in children(node):
        dump_tree(child, depth + 1, out, limit)
    return out


def read_table(node):
    table = node.queryTable()
    return [[table.getAccessibleAt(r, c).name for c in range(table.nColumns)] for r in range(table.nRows)]


# ---------------------------------------------------------------- the window


class Window:
    """One running Tavrel and the controls a user works with."""

    def __init__(self, folder):
        self.folder = folder
        self.log = open(os.path.join(folder, "program.log"), "w")
        env = dict(os.environ)
        env.pop("AT_SPI_BUS_ADDRESS", None)
        executable = os.path.join(folder, "tavrel")
        self.process = subprocess.Popen([executable], cwd=folder, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        with open(args.pidfile, "a") as pids:
            pids.write(f"{self.process.pid} {executable}\n")
        log(f"started tavrel (pid {self.process.pid}) in {folder}")

    def attach(self):
        """Finds the window and its controls on the accessibility bus."""
        self.app = wait_for("the program on the accessibility bus", self._find_app, timeout=30)
        self.frame = wait_for(
            "the main window 'Tavrel'",
            lambda: next((n for n in children(self.app) if n.name == "Tavrel" and n.getRole() != pyatspi.ROLE_DIALOG), None),
        )
        self.wid = wait_for("the main window on the X display", lambda: self._main_wid(), timeout=10)
        self.sources = find(self.frame, "source list", lambda n: n.getRole() in CELL_CONTAINERS and n.name == "Sources")
        self.pause_ms = find(self.frame, "pause spin box", named(pyatspi.ROLE_SPIN_BUTTON, "Pause host after read error:"))
        self.block_size = find(self.frame, "block size spin box", named(pyatspi.ROLE_SPIN_BUTTON, "Read block size:"))
        self.button1 = find(self.frame, "Go button", named(pyatspi.ROLE_PUSH_BUTTON, "Go"))
        self.button2 = find(self.frame, "Pause button", named(pyatspi.ROLE_PUSH_BUTTON, "Pause"))
        self.progress = find(self.frame, "progress bar", named(pyatspi.ROLE_PROGRESS_BAR))
        status_bar = find(self.frame, "status bar", named(pyatspi.ROLE_STATUS_BAR))
        labels = [n for n in children(status_bar) if n.getRole() == pyatspi.ROLE_LABEL]
        labels.sort(key=lambda n: n.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).x)
        if len(labels) != 3:
            raise Failure(f"the status bar has {len(labels)} panels, not 3")
        self.panels = labels

    def _find_app(self):
        for app in children(pyatspi.Registry.getDesktop(0)):
            try:
                if app.get_process_id() == self.process.pid:
                    return app
            except GLib.GError:
                continue
        if self.process.poll() is not None:
            raise Failure(f"tavrel exited with code {self.process.returncode}: {self.output()}")
        return None

    def _main_wid(self):
        for wid in visible_windows(self.process.pid):
            if xdotool("getwindowname", wid) == "Tavrel":
                return wid
        return None

    def output(self):
        self.log.flush()
        with open(self.log.name) as text:
            return text.read().strip()

    # ---- reading

    def rows(self):
        return read_table(self.sources)

    def panel_texts(self):
        return [panel.name for panel in self.panels]

    def percent(self):
        return int(self.progress.queryValue().currentValue)

    def dialogs(self):
        # A hidden dialog object may stay on the bus after it closes.
        return [
            n
            for n in children(self.app)
            if n.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FILE_CHOOSER, pyatspi.ROLE_ALERT)
            and has_state(n, pyatspi.STATE_SHOWING)
        ]

    def dialog_wid(self):
        """The X window of the one dialog on screen besides the main window."""
        wids = [w for w in visible_windows(self.process.pid) if w != self.wid]
        if len(wids) != 1:
            raise Failure(f"expected one dialog window, found {wids}")
        return wids[0]

    # ---- doing

    def focus_sources(self):
        focus_window(self.wid)
        self.sources.queryComponent().grabFocus()
        wait_for("keyboard focus in the source list", lambda: has_state(self.sources, pyatspi.STATE_FOCUSED))

    def press(self, button, caption):
        wait_for(f"'{caption}' enabled", lambda: button.name == caption and has_state(button, pyatspi.STATE_ENABLED))
        log(f"press '{caption}'")
        do_action(button, "Press", "press", "click")

    def choose_in_file_dialog(self, path, typing="a11y"):
        """Puts path into the dialog's file name field, through its accessible
        text ("a11y") or as keystrokes ("keys"), and presses Enter."""
        dialog = wait_for("the file dialog", lambda: (self.dialogs() or [None])[0])
        log(f"  file dialog '{dialog.name}' is open")
        field = wait_for(
            "the dialog's file name field",
            lambda: find(dialog, "file name field", lambda n: n.getRole() == pyatspi.ROLE_TEXT and n.name.startswith("File name")),
        )
        wid = self.dialog_wid()
        self.file_dialog_title = xdotool("getwindowname", wid)
        if typing == "a11y":
            # As a screen reader may: the text is set before the dialog's
            # window has the keyboard focus.
            log(f"  set the field's text to {path}")
            field.queryEditableText().setTextContents(path)
        focus_window(wid)
        field.queryComponent().grabFocus()
        wait_for("keyboard focus in the file name field", lambda: has_state(field, pyatspi.STATE_FOCUSED))
        if typing == "keys":
            log(f"  type {path}")
            xdotool("key", "ctrl+a", "BackSpace")
            xdotool("type", "--delay", 5, "--", path)
        wait_for("the path in the file name field", lambda: field.queryText().getText(0, -1) == path)
        log("  press Enter")
        xdotool("key", "Return")
        wait_for("the file dialog to close", lambda: not self.dialogs())

    def add_source_with_ins(self, path, typing="a11y"):
        log(f"add {path}: source list focused, key Ins")
        before = len(self.rows())
        self.focus_sources()
        xdotool("key", "Insert")
        self.choose_in_file_dialog(path, typing)
        wait_for("the new row", lambda: len(self.rows()) == before + 1)

    def add_source_with_menu(self, path, typing="a11y"):
        log(f"add {path}: right-click on the source list, menu item 'Add'")
        before = len(self.rows())
        menus = []

        def on_showing(event):
            if event.detail1 == 1 and event.source.getRole() in (pyatspi.ROLE_POPUP_MENU, pyatspi.ROLE_MENU):
                menus.append(event.source)

        pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
        try:
            focus_window(self.wid)
            x, y = extents_centre(self.sources)
            xdotool("mousemove", "--sync", x, y)
            xdotool("click", 3)
            menu = wait_for("the list's context menu", lambda: menus and menus[-1])
            item = wait_for(
                "the menu item 'Add'", lambda: find(menu, "menu item", named(pyatspi.ROLE_MENU_ITEM, "Add"))
            )
            items = [c.name for c in children(menu)]
            check("Add" in items and "Delete" in items, f"the context menu offers {items}")
            # The item opens a modal dialog: through the accessibility bus its
            # action would not return before the dialog closes, so click it.
            x, y = extents_centre(item)
            xdotool("mousemove", "--sync", x, y)
            xdotool("click", 1)
        finally:
            pyatspi.Registry.deregisterEventListener(on_showing, "object:state-changed:showing")
        self.choose_in_file_dialog(path, typing)
        wait_for("the new row", lambda: len(self.rows()) == before + 1)

    def click_source_menu_item(self, name):
        """Right-clicks the source list and clicks the menu item `name`."""
        menus = []

        def on_showing(event):
            if event.detail1 == 1 and event.source.getRole() in (pyatspi.ROLE_POPUP_MENU, pyatspi.ROLE_MENU):
                menus.append(event.source)

        pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
        try:
            focus_window(self.wid)
            x, y = extents_centre(self.sources)
            xdotool("mousemove", "--sync", x, y)
            xdotool("click", 3)
            menu = wait_for("the list's context menu", lambda: menus and menus[-1])
            item = wait_for(
                f"the menu item '{name}'", lambda: find(menu, "menu item", named(pyatspi.ROLE_MENU_ITEM, name))
            )
            x, y = extents_centre(item)
            xdotool("mousemove", "--sync", x, y)
            xdotool("click", 1)
        finally:
            pyatspi.Registry.deregisterEventListener(on_showing, "object:state-changed:showing")

    def delete_first_row(self):
        before = len(self.rows())
        log(f"select row 1 of {before} and press Del")
        self.focus_sources()
        self.sources.queryTable().addRowSelection(0)
        wait_for("row 1 selected", lambda: self.sources.queryTable().isRowSelected(0))
        xdotool("key", "Delete")
        wait_for("the row to go", lambda: len(self.rows()) == before - 1)

    def set_setting(self, spin, value):
        log(f"type {value} into '{spin.name}'")
        spin.queryEditableText().setTextContents(str(value))
        wait_for(f"'{spin.name}' at {value}", lambda: int(spin.queryValue().currentValue) == value, timeout=5)

    def wait_idle(self, timeout):
        wait_for(
            "the run to end (button back to 'Go')",
            lambda: self.button1.name == "Go" and not has_state(self.button2, pyatspi.STATE_ENABLED),
            timeout=timeout,
        )

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


# ---------------------------------------------------------------- files


def make_source_pair(root, name, size):
    """Two copies of the same random bytes, in two folders, same file name."""
    paths = []
    first = os.path.join(root, "src1", name)
    os.makedirs(os.path.dirname(first), exist_ok=True)
    with open(first, "wb") as out:
        left = size
        while left:
            chunk = os.urandom(min(left, 4 * MIB))
            out.write(chunk)
            left -= len(chunk)
    paths.append(first)
    second = os.path.join(root, "src2", name)
    os.makedirs(os.path.dirname(second), exist_ok=True)
    shutil.copyfile(first, second)
    paths.append(second)
    return paths


def job_sections(ini_path):
    """The job file's sections as {name: {lowercased key: value}}."""
    sections, current = {}, None
    with open(ini_path, "rb") as raw:
        for line in raw.read().decode("latin-1").splitlines():
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
            elif current is not None and "=" in line and not line.startswith(";"):
                key, value = line.split("=", 1)
                current.setdefault(key.strip().lower(), value.strip())
    return sections


def section_of(ini_path, file_name):
    for name, keys in job_sections(ini_path).items():
        if keys.get("fname") == file_name:
            return name, keys
    return None, None


def recorded_bytes(keys):
    return sum(int(v) for k, v in keys.items() if k.startswith("ofs_"))


# ---------------------------------------------------------------- the test


def message_box_title_and_ok(window, what):
    """Reads the title of the message box on screen from the X server, then
    dismisses it with Enter (OK)."""
    box = wait_for(what, lambda: (window.dialogs() or [None])[0])
    wid = window.dialog_wid()
    title = xdotool("getwindowname", wid)
    log(f"  the {what} is open: '{title}'")
    focus_window(wid)
    xdotool("key", "Return")
    wait_for(f"the {what} to close", lambda: not window.dialogs())
    return title


def same_named_sources(window, sources_root):
    log("== one file name in four folders, one source that is offline, window titles")
    check(xdotool("getwindowname", window.wid) == "Tavrel", "the X server holds the main window's title 'Tavrel'")
    paths = []
    for n in range(1, 5):
        path = os.path.join(sources_root, "same", f"dir{n}", "same.bin")
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as out:
            out.write(b"x" * (1000 if n < 4 else 1001))
        paths.append(path)
    # The dialog is kept between Adds; whatever reaches its name field is
    # what gets listed, never a file an earlier Add left selected.
    window.add_source_with_ins(paths[0], typing="a11y")
    check(window.file_dialog_title == "Open", f"the X server holds the file dialog's title 'Open' ({window.file_dialog_title!r})")
    window.add_source_with_menu(paths[1], typing="keys")
    window.add_source_with_ins(paths[2], typing="a11y")
    window.add_source_with_menu(paths[3], typing="keys")
    rows = [r[0] for r in window.rows()]
    log(f"  rows: {rows}")
    check(rows == paths, "each row holds exactly the path put into the name field")

    # A share that is down right now is still listed; Go finds out.
    offline = os.path.join(sources_root, "offline-share", "same.bin")
    window.add_source_with_ins(offline, typing="a11y")
    check(window.rows()[-1] == [offline, "", ""], "a path that does not exist is listed as given")

    window.press(window.button1, "Go")
    title = message_box_title_and_ok(window, "size mismatch box")
    check(title == "Can't accept source files", f"the X server holds the mismatch box's title 'Can't accept source files' ({title!r})")
    check(window.button1.name == "Go", "Button1 still reads 'Go'")
    while window.rows():
        window.delete_first_row()


def check_completed(window, data, sources, size):
    kbytes = size // KIB
    panels = window.panel_texts()
    log(f"  status panels: {panels}, progress {window.percent()} %")
    check(panels[0] == "Completed", "panel 0 reads 'Completed'")
    check(panels[1] == f"Size: {kbytes} of {kbytes} kbytes", f"panel 1 reads 'Size: {kbytes} of {kbytes} kbytes'")
    check(
        re.fullmatch(r"\d+:\d{1,2}:\d{1,2}  (\d+:\d{1,2}:\d{1,2}  )?", panels[2]) is not None,
        f"panel 2 holds the elapsed time as h:m:s and two blanks: {panels[2]!r}",
    )
    check(window.percent() == 100, "the progress bar stands at 100 %")
    rows = window.rows()
    log(f"  rows: {rows}")
    check([r[0] for r in rows] == sources, "the rows still hold the two paths")
    check(all(r[2] == "Done" for r in rows), "every row's State is 'Done'")
    check(sum(int(r[1] or 0) for r in rows) == size, f"the rows' Read counts add up to {size} bytes")
    name = os.path.basename(sources[0])
    target = os.path.join(data, name)
    check(os.path.isfile(target), f"{name} is in the data folder")
    check(filecmp.cmp(target, sources[0], shallow=False), f"{name} is byte-identical to the source")
    check(not os.path.exists(target + ".tmp"), f"no {name}.tmp is left")
    ini = os.path.join(data, "tavrel.ini")
    check(os.path.isfile(ini), "the job file tavrel.ini exists")
    section, _ = section_of(ini, name)
    check(section is None, f"the job file holds no section for {name} any more")


def first_job(window, data, sources_root):
    size = 6 * MIB
    log(f"== job 1: two sources of {size // MIB} MiB, 64 KBytes blocks")
    sources = make_source_pair(sources_root, "data.bin", size)
    window.add_source_with_ins(sources[0])
    window.add_source_with_menu(sources[1])
    rows = window.rows()
    log(f"  rows: {rows}")
    check(rows == [[sources[0], "", ""], [sources[1], "", ""]], "two rows with the paths and empty Read and State")
    # A worker that finds every remaining block taken rests for the pause
    # setting; a short one keeps the end of each run close to its last block.
    window.set_setting(window.pause_ms, 200)
    window.set_setting(window.block_size, 64)
    window.press(window.button1, "Go")
    wait_for("'Cancel' on Button1", lambda: window.button1.name == "Cancel", timeout=10)
    wait_for("'Completed' in status panel 0", lambda: window.panels[0].name == "Completed", timeout=60)
    window.wait_idle(timeout=10)
    check_completed(window, data, sources, size)


def second_job(window, data, sources_root):
    size = 64 * MIB
    log(f"== job 3: two sources of {size // MIB} MiB, cancelled mid-way, then resumed")
    window.delete_first_row()
    window.delete_first_row()
    check(window.rows() == [], "the source list is empty")
    sources = make_source_pair(sources_root, "big.bin", size)
    window.add_source_with_ins(sources[0])
    window.add_source_with_ins(sources[1])
    check([r[0] for r in window.rows()] == sources, "two rows with the new paths")

    ini = os.path.join(data, "tavrel.ini")
    target = os.path.join(data, "big.bin")

    def recorded():
        section, keys = section_of(ini, "big.bin") if os.path.exists(ini) else (None, None)
        return recorded_bytes(keys) if keys else 0

    # Cancel is clicked with the mouse: the button's accessible action
    # clicks only after a 100 ms animation, in which a fast disk copies a lot.
    x, y = extents_centre(window.button1)
    xdotool("mousemove", "--sync", x, y)
    window.press(window.button1, "Go")
    # The job file shows every finished block at once, sooner than the
    # monitor's 500 ms ticks: cancel as soon as a tenth is in.
    wait_for("a tenth of the job recorded in the job file", lambda: recorded() >= size // 10, timeout=60, interval=0.002)
    if window.button1.name != "Cancel":
        raise Failure(f"Button1 reads '{window.button1.name}' instead of 'Cancel' during the run")
    xdotool("click", 1)
    log(f"  clicked 'Cancel' with {recorded()} bytes recorded")
    window.wait_idle(timeout=30)
    panels = window.panel_texts()
    log(f"  status panels: {panels}, progress {window.percent()} %")
    if panels[0] == "Completed":
        raise Failure("the run completed although Cancel was clicked at a tenth: the copy outran the click")
    log("  ok: the cancelled run is not 'Completed'")
    # The run's last tick sees every recorded block: a tenth at least.
    check(10 <= window.percent() < 100, "the progress bar stands between 10 and 100 %")
    section, keys = section_of(ini, "big.bin")
    check(section is not None, f"the job file keeps the job's section ({section})")
    done = recorded_bytes(keys)
    check(0 < done < size, f"the section records {done} of {size} bytes as Ofs_ keys")
    check(keys.get("cs2") == "64", "the section keeps the block size 64")
    check(os.path.isfile(target + ".tmp"), "big.bin.tmp is in the data folder")
    check(not os.path.exists(target), "big.bin does not exist yet")
    rows = window.rows()
    log(f"  rows: {rows}")
    check(sum(int(r[1] or 0) for r in rows) == done, "the rows' Read counts add up to the recorded bytes")

    log("resume the job")
    window.press(window.button1, "Go")
    wait_for("'Completed' in status panel 0", lambda: window.panels[0].name == "Completed", timeout=90)
    window.wait_idle(timeout=10)
    kbytes = size // KIB
    panels = window.panel_texts()
    log(f"  status panels: {panels}")
    check(panels[1] == f"Size: {kbytes} of {kbytes} kbytes", f"panel 1 reads 'Size: {kbytes} of {kbytes} kbytes'")
    rows = window.rows()
    log(f"  rows: {rows}")
    check(all(r[2] == "Done" for r in rows), "every row's State is 'Done'")
    copied = sum(int(r[1] or 0) for r in rows)
    check(copied == size - done, f"the resumed run copied only the {size - done} bytes left ({copied})")
    check(filecmp.cmp(target, sources[0], shallow=False), "big.bin is byte-identical to the source")
    check(not os.path.exists(target + ".tmp"), "no big.bin.tmp is left")
    check(section_of(ini, "big.bin")[0] is None, "the job file holds no section for big.bin any more")


def checksum_job(window, data, sources_root):
    """A checksum given in the dialog of the source list's menu: a malformed
    one is refused in the dialog, the right one verifies the finished file."""
    size = 2 * MIB
    log("== job 2: a checksum given through the source list's menu")
    while window.rows():
        window.delete_first_row()
    sources = make_source_pair(sources_root, "sum.bin", size)
    window.add_source_with_ins(sources[0])
    window.add_source_with_ins(sources[1])
    with open(sources[0], "rb") as source:
        hex_digest = hashlib.sha256(source.read()).hexdigest()

    log("open 'Checksum...'")
    window.click_source_menu_item("Checksum...")
    dialog = wait_for("the checksum dialog", lambda: (window.dialogs() or [None])[0])
    check(dialog.name == "Checksum", f"the dialog's title is 'Checksum' ({dialog.name!r})")
    field = wait_for("the checksum field", lambda: find(dialog, "checksum field", named(pyatspi.ROLE_TEXT, "Checksum")))
    wid = window.dialog_wid()
    focus_window(wid)
    field.queryComponent().grabFocus()
    wait_for("keyboard focus in the checksum field", lambda: has_state(field, pyatspi.STATE_FOCUSED))
    log("  type a checksum one digit short and press Enter")
    xdotool("type", "--delay", 2, "--", hex_digest[:-1])
    xdotool("key", "Return")
    problem = wait_for(
        "the dialog's refusal",
        lambda: find(dialog, "refusal", lambda n: n.getRole() == pyatspi.ROLE_LABEL and "hex digits" in n.name),
    )
    log(f"  the dialog says: {problem.name!r}")
    check(has_state(dialog, pyatspi.STATE_SHOWING), "the dialog stays open")
    log("  type the whole checksum and press Enter")
    xdotool("key", "ctrl+a", "BackSpace")
    xdotool("type", "--delay", 2, "--", hex_digest.upper())
    xdotool("key", "Return")
    wait_for("the checksum dialog to close", lambda: not window.dialogs())

    window.press(window.button1, "Go")
    # Panel 0 still reads 'Completed' from the job before.
    wait_for("'SHA-256 verified' in status panel 2", lambda: window.panels[2].name == "SHA-256 verified", timeout=60)
    window.wait_idle(timeout=10)
    panels = window.panel_texts()
    log(f"  status panels: {panels}")
    check(panels[0] == "Completed", "panel 0 reads 'Completed'")
    target = os.path.join(data, "sum.bin")
    check(filecmp.cmp(target, sources[0], shallow=False), "sum.bin is byte-identical to the source")
    # The next job starts by deleting these two rows.


def box_text(box):
    """The text a message box shows: its longest label."""
    labels = find_all(box, lambda n: n.getRole() == pyatspi.ROLE_LABEL and n.name)
    return max((n.name for n in labels), key=len, default="")


def full_disk_job(sources_root):
    """The data folder on a small file system: a full disk stops the run and
    says why, the job stays saved, and once there is room Go completes it."""
    size = 8 * MIB
    log(f"== job 4: a data folder on a tmpfs too small for {size // MIB} MiB")
    folder = os.path.join(args.work, "small-disk")
    os.makedirs(folder)
    # The program's copy lives there too: room for it and about 3 MiB of data.
    limit = (os.path.getsize(args.program) // MIB + 4) * MIB
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={limit}", "tavrel-e2e", folder],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        log(f"  skipped: cannot mount a tmpfs here ({mounted.stderr.strip()})")
        return
    window = None
    try:
        shutil.copy2(args.program, os.path.join(folder, "tavrel"))
        window = Window(folder)
        window.attach()
        sources = make_source_pair(sources_root, "full.bin", size)
        window.add_source_with_ins(sources[0])
        window.add_source_with_ins(sources[1])
        window.set_setting(window.pause_ms, 200)
        window.set_setting(window.block_size, 64)
        window.press(window.button1, "Go")
        box = wait_for("the box that says why the run stopped", lambda: (window.dialogs() or [None])[0], timeout=60)
        text = box_text(box)
        log(f"  the box says: {text!r}")
        # The .tmp takes the last free pages; when a record finds none left
        # first, it is the job file that cannot be written.
        tmp_full = f"Unable to write to {folder}/full.bin.tmp: No space left on device."
        ini_full = f"Unable to write to {folder}/tavrel.ini."
        check(text in (tmp_full, ini_full), "the box names the file that could not be written and why")
        focus_window(window.dialog_wid())
        xdotool("key", "Return")
        window.wait_idle(timeout=30)
        check(window.panel_texts()[0] != "Completed", "the run is not 'Completed'")
        ini = os.path.join(folder, "tavrel.ini")
        section, keys = section_of(ini, "full.bin")
        check(section is not None and 0 < recorded_bytes(keys) < size,
              f"the job stays saved with some of its blocks recorded ({section})")

        log("make room, press Go again")
        subprocess.run(["mount", "-o", f"remount,size={limit + 2 * size}", folder], check=True)
        window.press(window.button1, "Go")
        wait_for("'Completed' in status panel 0", lambda: window.panels[0].name == "Completed", timeout=60)
        window.wait_idle(timeout=10)
        check(filecmp.cmp(os.path.join(folder, "full.bin"), sources[0], shallow=False),
              "full.bin is byte-identical to the source")
    except Exception:
        if window is not None:
            log(f"program output:\n{window.output()}")
        raise
    finally:
        if window is not None:
            window.close()
        subprocess.run(["umount", "-l", folder], capture_output=True)


def main():
    data = os.path.join(args.work, "data")
    sources_root = os.path.join(args.work, "sources")
    os.makedirs(data)
    shutil.copy2(args.program, os.path.join(data, "tavrel"))
    log(f"data folder (the program's own folder): {data}")
    window = None
    try:
        window = Window(data)
        window.attach()
        check(has_state(window.button1, pyatspi.STATE_ENABLED), "'Go' is enabled at start")
        check(not has_state(window.button2, pyatspi.STATE_ENABLED), "'Pause' is disabled at start")
        check(window.rows() == [], "the source list is empty at start")
        same_named_sources(window, sources_root)
        first_job(window, data, sources_root)
        checksum_job(window, data, sources_root)
        second_job(window, data, sources_root)
        window.close()
        window = None
        full_disk_job(sources_root)
        log("PASS")
        return 0
    except Exception as error:  # every failure ends in a readable report
        log(f"FAIL: {error}")
        if not isinstance(error, Failure):
            traceback.print_exc()
        shot = os.path.join(args.work, "failure.png")
        screenshot(shot)
        log(f"screenshot: {shot} (TAVREL_E2E_KEEP=1 keeps it)")
        if window is not None:
            try:
                if not hasattr(window, "app"):
                    raise LookupError("the program never showed up on the accessibility bus")
                # Every window on screen, a message box in the way included.
                shown = [n for n in children(window.app) if has_state(n, pyatspi.STATE_SHOWING)]
                lines = [line for node in shown for line in dump_tree(node)]
                log("the windows as the accessibility bus shows them:\n" + "\n".join(lines))
            except Exception as dump_error:
                log(f"(no tree: {dump_error})")
            log(f"program output:\n{window.output()}")
        return 1
    finally:
        if window is not None:
            window.close()


sys.exit(main())
