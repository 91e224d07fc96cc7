# SPDX-License-Identifier: MIT
"""Usage: bench/fault_table.py [--jobs N]          every row of the table
       bench/fault_table.py --check               the rows script/test holds to their bounds

Every fault on the remedy's road, one at a time, on the host build in
script/sandbox: strace is attached to every thread of the running daemon,
its commands included (-f), and fails (or slows) every call of one system
call; then the cause comes: the application killed, or a reboot request
granted (memory low since the start). Per row: the first road to a
restart the daemon took (the reboot command, init asked with SIGTERM,
reboot(2), SysRq's b), its delay after the cause, and the marker at that
moment. Real time, no libfaketime; each row in a sandbox of its own, N at
a time (default 6). Figures only, except with --check."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
STATE = Path("/run/check_mem_sandbox")
DAEMON = ROOT / "build" / "host" / "check_mem"
SHIM = ROOT / "build" / "host" / "tests" / "libdaemon_shim.so"
TOOL = ROOT / "build" / "host" / "check_mem_request"
MEMINFO_FMT = (ROOT / "script" / "lib" / "meminfo.fmt").read_text().strip()

# (name, strace's -e inject= of it, what it models)
FAULTS = [
    ("none", None, ""),
    ("clone EAGAIN", "clone,clone3:error=EAGAIN", "no process can be created"),
    ("execve ENOMEM", "execve:error=ENOMEM", "an exec refused for want of memory"),
    ("execve killed", "execve:signal=KILL", "a shell killed as it starts (the OOM killer)"),
    ("pipe2 EMFILE", "pipe2:error=EMFILE", "no file descriptor for a pipe"),
    ("wait4 EINTR", "wait4:error=EINTR", "no child ever reaped"),
    ("poll EINTR", "poll,ppoll:error=EINTR", "every wait cut short"),
    ("openat EIO", "openat:error=EIO", "no file opens"),
    ("write EIO", "write:error=EIO", "no write goes through"),
    ("rename EIO", "rename,renameat,renameat2:error=EIO", "no rename"),
    ("fsync EIO", "fsync:error=EIO", "no flush"),
    ("sync slowed 45 s", "sync:delay_enter=45000000", "a flush behind a hung storage"),
    ("sync slowed 45 s, storage writing", "sync:delay_enter=45000000", "a flush behind a slow storage"),
    ("kill EPERM", "kill:error=EPERM", "no signal goes out"),
    ("reboot EIO", "reboot:error=EIO", "reboot(2) fails other than refused"),
]
CAUSES = ("app", "request")
# Where a fault also breaks the sandbox's recording fakes (their command
# substitution needs a pipe and a process; a write to their log), the row
# is marked and not held to the bounds.
BREAKS_FAKES = {"clone EAGAIN", "execve ENOMEM", "execve killed", "pipe2 EMFILE", "wait4 EINTR", "openat EIO",
                "write EIO"}
# script/test's rows: each failed on the code before the reboot command's
# end was looked at (a restart only 60 s later, through reboot(2)).
CHECKED = [("request", "execve ENOMEM"), ("request", "execve killed"), ("request", "clone EAGAIN")]
# How long a row waits for a road: the README's bound from the decision,
# 250 s, after a listing that may take its own bound, 120 s, and the
# period before it.
WATCH_S = 420


def meminfo(free, buffers, cached):
    text = MEMINFO_FMT % (free, free + cached, buffers, cached) + "\n"
    with open(STATE / "meminfo", "r+") as f:
        f.write(text)
        f.truncate()


def storage_writes_forever():
    """A line of /plorn_etc's own in the fake /proc/diskstats, holding
    requests, its writes completed moved every 100 ms: a storage that
    writes slowly."""
    path = STATE / "diskstats"
    dev = os.stat("/plorn_etc").st_dev
    head = f"{os.major(dev):4d} {os.minor(dev):7d} plorn_etc 40 0 320 12 "
    with open(path, "a") as f:
        f.write(f"{head}{1000000000:010d} 0 8 48 1 60 60\n")
    at = path.read_text().index(head) + len(head)
    writes = 1000000000
    with open(path, "r+b") as f:
        while True:
            writes += 1
            f.seek(at)
            f.write(b"%010d" % writes)
            f.flush()
            time.sleep(0.1)


def run_row(cause, fault):
    """One row, inside its own sandbox: a JSON line."""
    # The daemon restarts machines: off the sandbox, it never runs.
    if os.environ.get("CHECK_MEM_SANDBOX") != "guarded":
        sys.exit("fault table: a row runs only inside script/sandbox")
    inject = dict((n, i) for n, i, _ in FAULTS)[fault]
    for d in ("/plorn_etc", "/plorn"):
        for f in Path(d).iterdir():
            f.unlink()
    log = STATE / "daemon.log"
    log.write_text("")
    said = []
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("/dev/log")

    def listen():
        while True:
            line = sock.recv(1024).decode(errors="replace")
            said.append((time.time(), line))

    threading.Thread(target=listen, daemon=True).start()
    if fault.endswith("storage writing"):
        threading.Thread(target=storage_writes_forever, daemon=True).start()
    meminfo(5000, 1000, 4000) if cause == "request" else meminfo(40000, 2000, 30000)
    Path("/plorn").mkdir(exist_ok=True)
    subprocess.run(["cp", "/bin/sleep", "/plorn/quillamont"], check=True)
    app = subprocess.Popen(["/plorn/quillamont", "100000"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    # Listed by its path once it runs it, not the forked copy of this.
    while os.path.realpath(f"/proc/{app.pid}/exe") != "/plorn/quillamont":
        time.sleep(0.01)
    pidfile = STATE / "daemon.pid"
    env = dict(os.environ, LD_PRELOAD=str(SHIM), CHECK_MEM_LOG=str(log), CHECK_MEM_PIDFILE=str(pidfile))
    subprocess.run([str(DAEMON)], env=env, check=True)
    while not pidfile.exists() or not pidfile.read_text().strip():
        time.sleep(0.05)
    pid = int(pidfile.read_text())
    # The first check done (and, for a request, the flag raised); then a
    # moment for the daemon to settle into its waits.
    need = "app exist" if cause == "app" else "ram space not enough"
    while need not in log.read_text():
        time.sleep(0.05)
    time.sleep(1)
    tracer = None
    if inject is not None:
        name = inject.split(":")[0]
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={name}",
                                   "-e", f"inject={inject}", "-p", str(pid)], stderr=subprocess.DEVNULL)
        # Every thread traced.
        tasks = Path(f"/proc/{pid}/task")
        while not all("TracerPid:\t0" not in (t / "status").read_text() for t in tasks.iterdir()):
            time.sleep(0.05)
    reboots, inits = STATE / "reboots.log", STATE / "init.log"
    for f in (reboots, inits):
        f.write_text("")
    (STATE / "marker-at-reboot").unlink(missing_ok=True)
    cause_at = time.time()
    if cause == "app":
        app.kill()
    else:
        subprocess.run([str(TOOL)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    road = None
    decided = None
    while road is None and time.time() - cause_at < WATCH_S:
        now = time.time()
        lines = " ".join(text for _, text in said)
        if decided is None:
            decided = next((t for t, text in said if t >= cause_at and "]: restarting: " in text), None)
        if reboots.read_text().strip():
            road = "the reboot command"
            # The fake copies the marker as the first call finds it; an
            # empty copy is a marker that was not there.
            marker = (STATE / "marker-at-reboot").read_bytes() if (STATE / "marker-at-reboot").exists() else b""
            marker = marker or None
        elif inits.read_text().strip():
            road = "init asked"
        elif "restarting with SysRq's b" in lines:
            road = "SysRq's b"
        elif "restarting directly with reboot(2)" in lines:
            road = "reboot(2)"
        else:
            time.sleep(0.05)
            continue
        if road != "the reboot command":
            try:
                marker = Path("/plorn_etc/reboot_flag.txt").read_bytes()
            except OSError:
                marker = None
        delay = now - cause_at
    if tracer is not None:
        tracer.kill()
    result = {"cause": cause, "fault": fault, "road": road, "delay": round(delay, 1) if road else None,
              "decided": round(now - decided, 1) if road and decided is not None else None,
              "marker": None if road is None or marker is None else marker.decode(errors="replace")}
    print(json.dumps(result), flush=True)
    if os.environ.get("FAULT_TABLE_DEBUG"):
        print(log.read_text(), "\n".join(f"{t - cause_at:.1f} {x}" for t, x in said), file=sys.stderr)
    os.kill(pid, signal.SIGKILL)


skipped = []


def run_rows(rows, jobs):
    """Each row in a sandbox of its own, jobs at a time; their results."""
    results, running = [], []
    skipped.clear()
    pending = list(rows)
    while pending or running:
        while pending and len(running) < jobs:
            cause, fault = pending.pop(0)
            running.append(subprocess.Popen([str(ROOT / "script" / "sandbox"), "/usr/bin/python3", __file__,
                                             "--row", cause, fault], stdout=subprocess.PIPE, text=True))
        for p in list(running):
            if p.poll() is not None:
                running.remove(p)
                out = [line for line in p.stdout.read().splitlines() if line.startswith("{")]
                if p.returncode == 77:  # no sandbox here: the reason is on stderr
                    skipped.append(p.args[-2:])
                results.append(json.loads(out[-1]) if out else None)
        time.sleep(0.2)
    return [r for r in results if r is not None]


def show(results):
    print(f"   {'cause':9} {'fault on every call':36} {'first road to a restart':24} {'after the cause':>16}"
          f" {'after the decision':>19}  marker")
    for fault, _, _ in FAULTS:
        for cause in CAUSES:
            for r in results:
                if r["cause"] == cause and r["fault"] == fault:
                    marker = "none" if r["marker"] is None else repr(r["marker"].strip() or r["marker"])
                    # The fake reboot records through a pipe and a process;
                    # init's SIGTERM and the system log do not.
                    breaks = fault in BREAKS_FAKES and r["road"] in (None, "the reboot command")
                    mark = " (breaks the recording fakes)" if breaks else ""
                    took = "none" if r["delay"] is None else f"{r['delay']:.1f} s"
                    decided = "" if r["decided"] is None else f"{r['decided']:.1f} s"
                    print(f"   {cause:9} {fault:36} {str(r['road']):24} {took:>16} {decided:>19}  {marker}{mark}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--row"]:
        run_row(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if sys.argv[1:2] == ["--check"]:
        results = run_rows(CHECKED, len(CHECKED))
        if skipped:
            print("   SKIPPED  the fault table: the sandbox cannot be made here")
            sys.exit(0)
        show(results)
        bad = [r for r in results if r["road"] is None or r["delay"] > 10 or r["marker"] != "1\n"]
        if bad or len(results) != len(CHECKED):
            print("fault table: a row took longer than 10 s to a restart, or without the marker", file=sys.stderr)
            sys.exit(1)
        print("   ok    each checked row restarts at once, with the marker")
        sys.exit(0)
    jobs = int(sys.argv[2]) if sys.argv[1:2] == ["--jobs"] else 6
    show(run_rows([(c, f) for f, _, _ in FAULTS for c in CAUSES], jobs))
