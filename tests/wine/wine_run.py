#!/usr/bin/env python3
"""Runs one Windows test program under Wine, as CMake's cross-compiling
emulator (ctest, and GoogleTest's test discovery):

    wine_run.py <build folder> <DLL folder> <program.exe> [args...]

The DLL folder (the package's plug-in folder, where our DLLs and their
dependencies lie as they ship) is on the program's DLL search path; the
program's own folder comes first, as always on Windows.

What runs where: the test program is Windows code under Wine; the media
tools and servers of the tests (ffmpeg, ffprobe, nginx) are Linux programs.
The program reaches them through the host bridge, a small server in this
process on 127.0.0.1 (port in QOR_HOST_BRIDGE) that runs a command and
returns its exit code and output, or starts a background child and stops it
by its process id. Every child still running when the program ends is
stopped here.

One Wine prefix and one X display (Xvfb, for Direct3D and OpenGL through
Wine over Mesa) serve a build folder: the prefix is made once (about 14 s),
and the display lives while test programs run (each holds a shared lock)
and a little longer, then its keeper stops it and the prefix's wineserver.
DISPLAY is the same for every Wine process of the prefix, as Wine needs.
"""
import base64
import ctypes
import fcntl
import os
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
IDLE_SECONDS = 20


def set_parent_death_signal():
    # The child gets SIGKILL when this process dies (ctest's time-out).
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def read_int(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


class Session:
    """The prefix and the display of one build folder."""

    def __init__(self, build_dir):
        self.dir = os.path.join(build_dir, "wine")
        os.makedirs(self.dir, exist_ok=True)
        self.prefix = os.path.join(self.dir, "prefix")
        self.users_lock = os.path.join(self.dir, "users.lock")
        self.setup_lock = os.path.join(self.dir, "setup.lock")

    def base_env(self, display):
        env = dict(os.environ)
        env["WINEPREFIX"] = self.prefix
        env["WINEARCH"] = "win64"
        env["DISPLAY"] = display
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
        env.setdefault("WINEDEBUG", "-all")
        return env

    def enter(self):
        """Holds a shared lock for the program's run; returns DISPLAY."""
        self.users = open(self.users_lock, "a")
        fcntl.flock(self.users, fcntl.LOCK_SH)
        with open(self.setup_lock, "a") as setup:
            fcntl.flock(setup, fcntl.LOCK_EX)
            display = self.ensure_display()
            self.ensure_prefix(display)
        return display

    def ensure_display(self):
        keeper = read_int(os.path.join(self.dir, "keeper.pid"))
        number = read_int(os.path.join(self.dir, "display"))
        if keeper and pid_alive(keeper) and number is not None:
            # Tell the keeper someone came, so its idle time starts again.
            os.utime(os.path.join(self.dir, "display"))
            return ":%d" % number
        for stale in ("display", "keeper.pid"):
            try:
                os.remove(os.path.join(self.dir, stale))
            except OSError:
                pass
        subprocess.Popen([sys.executable, os.path.abspath(__file__), "--keeper", self.dir],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            number = read_int(os.path.join(self.dir, "display"))
            if number is not None:
                return ":%d" % number
            time.sleep(0.05)
        raise SystemExit("wine_run: the X server did not start")

    def ensure_prefix(self, display):
        if os.path.exists(os.path.join(self.prefix, "system.reg")):
            return
        env = self.base_env(display)
        subprocess.run([WINE, "wineboot", "--init"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        subprocess.run([WINESERVER, "-w"], env=env, timeout=300)


def keeper(state_dir):
    """Runs Xvfb for the build folder until no test program has held the
    users lock for a while, then stops it and the prefix's wineserver."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                             "+extension", "GLX"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    if not number.strip():
        xvfb.kill()
        return
    with open(os.path.join(state_dir, "keeper.pid"), "w") as f:
        f.write(str(os.getpid()))
    display_file = os.path.join(state_dir, "display")
    with open(display_file + ".tmp", "w") as f:
        f.write(number.decode().strip())
    os.replace(display_file + ".tmp", display_file)
    users = open(os.path.join(state_dir, "users.lock"), "a")
    idle_since = None
    while xvfb.poll() is None:
        time.sleep(1)
        try:
            fcntl.flock(users, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            idle_since = None  # a program is running
            continue
        now = time.time()
        if idle_since is None:
            idle_since = now
        idle = now - max(idle_since, os.stat(display_file).st_mtime)
        if idle > IDLE_SECONDS:
            with open(os.path.join(state_dir, "setup.lock"), "a") as setup:
                fcntl.flock(setup, fcntl.LOCK_EX)
                os.remove(display_file)
                env = dict(os.environ, WINEPREFIX=os.path.join(state_dir, "prefix"))
                subprocess.run([WINESERVER, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                xvfb.terminate()
                try:
                    xvfb.wait(5)
                except subprocess.TimeoutExpired:
                    xvfb.kill()
            return
        fcntl.flock(users, fcntl.LOCK_UN)


# ---- the host bridge ----
#
# A request is one line of text: an operation and its fields, each field
# base64 (so any byte and any blank travel); a reply is one line the same
# way. Operations:
#   run <timeout ms> <cwd> <env k=v,...@> <unset,...@> <stdin> <argv...>
#       -> <exit code> <timed out 0/1> <stdout> <stderr>
#   start <log path> <cwd> <env@> <unset@> <argv...> -> <pid, -1 on failure>
# (the two lists: their entries each base64, joined by ",", closed by "@").
#   running <pid>                                   -> <0/1>
#   stop <pid> <grace ms>                           -> <exit code>
#   wait <pid> <timeout ms>                         -> <exit code, -1 on time-out>
# Paths in argv that are Wine's names of host files ("Z:\..." or "Z:/...")
# become host paths.


def b64(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text)


def host_path(arg):
    if len(arg) >= 3 and arg[0] in "zZ" and arg[1] == ":" and arg[2] in "\\/":
        return arg[2:].replace("\\", "/")
    return arg


def exit_code(status):
    return status if status >= 0 else 128 - status


class Children:
    def __init__(self):
        self.lock = threading.Lock()
        self.procs = {}

    def add(self, proc):
        with self.lock:
            self.procs[proc.pid] = proc

    def get(self, pid):
        with self.lock:
            return self.procs.get(pid)

    def stop(self, pid, grace_ms):
        proc = self.get(pid)
        if not proc:
            return -1
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(grace_ms / 1000.0)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        return exit_code(proc.returncode)

    def stop_all(self):
        with self.lock:
            pids = list(self.procs)
        for pid in pids:
            self.stop(pid, 3000)


CHILDREN = Children()


class Spawner:
    """Starts every host child from one thread that lives as long as this
    process: the kernel's parent-death signal follows the thread that
    forked, so a child started from a request's own thread would be killed
    as soon as that request was answered."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.ready = threading.Condition(self.lock)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            with self.lock:
                while not self.requests:
                    self.ready.wait()
                args, kwargs, slot = self.requests.pop(0)
            try:
                slot["proc"] = subprocess.Popen(args, preexec_fn=set_parent_death_signal, **kwargs)
            except OSError as e:
                slot["error"] = e
            slot["done"].set()

    def popen(self, args, **kwargs):
        slot = {"done": threading.Event()}
        with self.lock:
            self.requests.append((args, kwargs, slot))
            self.ready.notify()
        slot["done"].wait()
        if "error" in slot:
            raise slot["error"]
        return slot["proc"]


SPAWNER = Spawner()


def child_env(pairs, unset):
    # Each list ends in "@", so that an empty one still takes its place.
    pairs, unset = pairs.rstrip(b"@"), unset.rstrip(b"@")
    env = dict(os.environ)
    for pair in pairs.split(b","):
        if pair:
            k, _, v = unb64(pair).decode().partition("=")
            env[k] = v
    for name in unset.split(b","):
        if name:
            env.pop(unb64(name).decode(), None)
    return env


def handle(fields):
    op = fields[0].decode()
    if op == "run":
        timeout_ms = int(unb64(fields[1]))
        cwd = host_path(unb64(fields[2]).decode()) or None
        env = child_env(fields[3], fields[4])
        stdin = unb64(fields[5])
        argv = [host_path(unb64(f).decode()) for f in fields[6:]]
        try:
            proc = SPAWNER.popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        except OSError as e:
            return [b64("-1"), b64("0"), b64(""), b64(str(e))]
        try:
            out, err = proc.communicate(stdin, timeout=timeout_ms / 1000.0)
            timed_out = 0
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            timed_out = 1
        return [b64(str(exit_code(proc.returncode))), b64(str(timed_out)), b64(out), b64(err)]
    if op == "start":
        log = host_path(unb64(fields[1]).decode())
        cwd = host_path(unb64(fields[2]).decode()) or None
        env = child_env(fields[3], fields[4])
        argv = [host_path(unb64(f).decode()) for f in fields[5:]]
        try:
            out = open(log, "ab") if log else subprocess.DEVNULL
            proc = SPAWNER.popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT)
        except OSError:
            return [b64("-1")]
        CHILDREN.add(proc)
        return [b64(str(proc.pid))]
    if op == "running":
        proc = CHILDREN.get(int(unb64(fields[1])))
        return [b64("1" if proc and proc.poll() is None else "0")]
    if op == "stop":
        return [b64(str(CHILDREN.stop(int(unb64(fields[1])), int(unb64(fields[2])))))]
    if op == "wait":
        proc = CHILDREN.get(int(unb64(fields[1])))
        if not proc:
            return [b64("-1")]
        try:
            proc.wait(int(unb64(fields[2])) / 1000.0)
        except subprocess.TimeoutExpired:
            return [b64("-1")]
        return [b64(str(exit_code(proc.returncode)))]
    return [b64("-1")]


class BridgeHandler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            fields = line.strip().split(b" ")
            try:
                reply = handle(fields)
            except Exception as e:  # a malformed request answers, never hangs the test
                reply = [b64("-1"), b64("0"), b64(""), b64("bridge: %r" % e)]
            self.wfile.write((" ".join(reply) + "\n").encode())
            self.wfile.flush()


class Bridge(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def to_wine_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--keeper":
        keeper(sys.argv[2])
        return 0
    build_dir, dll_dir, program = sys.argv[1], sys.argv[2], sys.argv[3]
    args = sys.argv[4:]
    session = Session(build_dir)
    display = session.enter()

    bridge = Bridge(("127.0.0.1", 0), BridgeHandler)
    threading.Thread(target=bridge.serve_forever, daemon=True).start()

    env = session.base_env(display)
    env["QOR_HOST_BRIDGE"] = "127.0.0.1:%d" % bridge.server_address[1]
    env["WINEPATH"] = to_wine_path(dll_dir)
    proc = subprocess.Popen([WINE, program] + args, env=env, preexec_fn=set_parent_death_signal)

    def forward(signum, _frame):
        proc.send_signal(signum)

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    code = proc.wait()
    CHILDREN.stop_all()
    bridge.shutdown()
    return exit_code(code)


if __name__ == "__main__":
    sys.exit(main())
