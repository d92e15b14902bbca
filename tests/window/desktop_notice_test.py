#!/usr/bin/python3
"""What the window tells the desktop about its runs, read off a private
session bus: the launcher-entry Update signals that carry a run's progress
to the taskbar entry, and the Notify call at the end of a run while the
window is not active.

Three runs of the DesktopNotice window tests:
  service     a notification service on the bus, which must receive the calls
  no-service  a bus with nobody to answer: the calls fail, the window does not
  no-bus      no session bus at all: nothing may break or wait
Usage: desktop_notice_test.py WINDOW_TESTS
"""
import json
import os
import subprocess
import sys
import tempfile
import time

FILTER = "--gtest_filter=DesktopNoticeTest.*"
APP_URI = "application://tavrel.desktop"


def serve(record_path):
    """A notification service that records every Notify and answers it."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    xml = """<node><interface name="org.freedesktop.Notifications">
      <method name="Notify">
        <arg type="s" direction="in"/><arg type="u" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
        <arg type="u" direction="out"/></method>
      </interface></node>"""
    node = Gio.DBusNodeInfo.new_for_xml(xml)
    loop = GLib.MainLoop()

    def on_call(conn, sender, path, iface, method, params, invocation):
        app, _, icon, summary, body, _, hints, _ = params.unpack()
        with open(record_path, "a") as out:
            out.write(json.dumps({"app": app, "icon": icon, "summary": summary, "body": body,
                                  "hints": {k: str(v) for k, v in hints.items()}}) + "\n")
        invocation.return_value(GLib.Variant("(u)", (1,)))

    def on_bus(conn, name):
        conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call)

    def on_name(conn, name):
        print("serving", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications",
                     Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *a: loop.quit())
    loop.run()


def messages(monitor_text):
    """dbus-monitor's print format: a header line, then indented arguments."""
    found, current = [], None
    for line in monitor_text.splitlines():
        if line and not line[0].isspace():
            current = {"head": line, "body": ""}
            found.append(current)
        elif current is not None:
            current["body"] += line.strip() + "\n"
    return found


def strings_of(message):
    """The string arguments, one a line (dbus-monitor does not escape quotes)."""
    return [line[len('string "'):-1] for line in message["body"].splitlines()
            if line.startswith('string "') and line.endswith('"')]


def run_tests(window_tests, env):
    result = subprocess.run([window_tests, FILTER], env=env, capture_output=True, text=True,
                            timeout=180)
    if result.returncode != 0 or "[  PASSED  ] 4 tests" not in result.stdout:
        sys.stdout.write(result.stdout[-4000:] + result.stderr[-2000:])
        raise SystemExit("the window tests failed")


def on_bus(mode, window_tests, work):
    """Runs inside dbus-run-session: watch the bus while the window runs."""
    env = dict(os.environ, TAVREL_NOTICE_BUS="1", QT_QPA_PLATFORM="offscreen")
    record = os.path.join(work, "notifications.jsonl")
    log = open(os.path.join(work, "monitor.txt"), "w")
    monitor = subprocess.Popen(["dbus-monitor", "--session"], stdout=log,
                               stderr=subprocess.STDOUT)
    service = None
    try:
        if mode == "service":
            service = subprocess.Popen([sys.executable, __file__, "--serve", record],
                                       stdout=subprocess.PIPE, text=True)
            assert service.stdout.readline().strip() == "serving"
        # The monitor is in place once it has seen a name being taken.
        deadline = time.monotonic() + 20
        while "NameAcquired" not in open(log.name).read() and time.monotonic() < deadline:
            time.sleep(0.05)
        run_tests(window_tests, env)
        time.sleep(0.5)  # the last messages reach the monitor
    finally:
        for process in (service, monitor):
            if process:
                process.terminate()
                process.wait()
        log.close()

    seen = messages(open(log.name).read())
    notify = [m for m in seen if "member=Notify" in m["head"] and "method call" in m["head"]]
    updates = [m for m in seen if "interface=com.canonical.Unity.LauncherEntry; member=Update"
               in m["head"]]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    # One notification for each run that ended behind other windows.
    # Its strings: app name, icon, summary, body, then the hints'.
    summaries = [strings_of(m)[2] for m in notify]
    check(sorted(summaries) == ["done.bin", "mismatch.bin", "taken.bin"],
          "notified for %s, not for done.bin, mismatch.bin and taken.bin" % summaries)
    for m in notify:
        strings = strings_of(m)
        check(strings[0] == "Tavrel", "app name " + strings[0])
        check('"desktop-entry"' in m["body"] and '"tavrel"' in m["body"], "no desktop-entry hint")
        if strings[2] == "done.bin":
            check(strings[3] == "Completed", "done.bin said " + strings[3])
        if strings[2] == "taken.bin":
            check("is in the way" in strings[3], "taken.bin said " + strings[3])
        if strings[2] == "mismatch.bin":
            check(strings[3].startswith("The assembled file does not match"),
                  "mismatch.bin said " + strings[3])

    # Progress on the taskbar entry while a run goes on, cleared at its end.
    shown = [("boolean true" in m["body"].split('"progress-visible"')[1].split(")")[0])
             for m in updates if APP_URI in m["body"]]
    check(shown.count(True) >= 4 and shown.count(False) == 4,
          "launcher updates (visible or not): %s" % shown)
    check(bool(shown) and not shown[-1], "the last launcher update leaves progress shown")

    if mode == "service":
        received = [json.loads(line) for line in open(record)] if os.path.exists(record) else []
        check(sorted(n["summary"] for n in received) == ["done.bin", "mismatch.bin", "taken.bin"],
              "the service received %s" % received)
    else:
        errors = [m for m in seen if m["head"].startswith("error") and "ServiceUnknown" in m["head"]]
        check(len(errors) >= len(notify), "the bus did not refuse the calls it could not deliver")

    if failures:
        sys.stdout.write(open(log.name).read()[-6000:])
        raise SystemExit("%s: %s" % (mode, "; ".join(failures)))
    print("%s: %d notifications, %d launcher updates" % (mode, len(notify), len(updates)))


def main():
    if sys.argv[1] == "--serve":
        serve(sys.argv[2])
        return
    if sys.argv[1] == "--on-bus":
        on_bus(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    window_tests = sys.argv[1]
    for mode in ("service", "no-service"):
        with tempfile.TemporaryDirectory() as work:
            subprocess.run(["dbus-run-session", "--", sys.executable, __file__, "--on-bus",
                            mode, window_tests, work], check=True, timeout=240)
    # No bus: the address leads nowhere, and the runs end as ever.
    env = dict(os.environ, TAVREL_NOTICE_BUS="1", QT_QPA_PLATFORM="offscreen",
               DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/tavrel-bus")
    run_tests(window_tests, env)
    print("no-bus: the runs ended")


if __name__ == "__main__":
    main()
