R"PY(" # kit supervisor; the program writes this text as runner.py and runs it with python3 -I
import fcntl
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

GATE_WAIT = 30
PREVIEW_DEADLINE = 180
INSTALL_DEADLINE = 3600
SAVE_EVERY = 5
KILL_WAIT = 15
LISTING_WAIT = 5
QUEUE_WAIT = 0.5
MAX_LINE = 524288
MAX_DIAGNOSTICS = 65536
MAX_ITEMS = 200
KIT_CODES = {
    "plan_changed", "native_identity_mismatch", "native_node_not_running", "native_node_management_refused",
    "native_platform_update_required", "native_installation_not_registered", "preflight_failed",
    "installation_failed",
}
TOKEN_CHARS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.:-")

GATE = r"""
import os, sys, time
marker = os.path.join(sys.argv[1], "admitted")
end = time.monotonic() + float(sys.argv[3])
while not os.path.exists(marker):
    if time.monotonic() >= end:
        sys.exit(1)
    time.sleep(0.02)
os.execv(sys.executable, [sys.executable, sys.argv[2], "--native-request", sys.argv[4]])
"""


class Ending(Exception):
    def __init__(self, state, error=None):
        super().__init__(state)
        self.state = state
        self.error = error


def invalid():
    return Ending("failed", "invalid_installer_output")


def token(value):
    return isinstance(value, str) and 1 <= len(value) <= 160 and all(c in TOKEN_CHARS for c in value)


def hex_digest(value):
    return isinstance(value, str) and len(value) == 64 and all(c in "0123456789abcdef" for c in value)


def write_durably(path, value):
    base, _ = os.path.splitext(path)
    tmp = base + ".tmp"
    data = json.dumps(value, ensure_ascii=False).encode("utf-8")
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)
    dfd = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def itemised(errors, may_be_empty):
    if not isinstance(errors, list) or len(errors) > MAX_ITEMS:
        return None
    out = []
    for entry in errors:
        if not isinstance(entry, dict) or not token(entry.get("key")) or not token(entry.get("code")):
            return None
        kept = {"key": entry["key"], "code": entry["code"]}
        extra = 0
        for name, value in entry.items():
            if name in ("key", "code") or extra >= 6:
                continue
            if token(name) and token(value):
                kept[name] = value
                extra += 1
        out.append(kept)
    if not out and not may_be_empty:
        return None
    return out


class Supervisor:
    def __init__(self, execution_dir, root):
        self.dir = execution_dir
        self.root = root
        self.receipt_path = os.path.join(execution_dir, "receipt.json")
        with open(self.receipt_path, "rb") as f:
            self.receipt = json.loads(f.read().decode("utf-8"))
        with open(os.path.join(execution_dir, "kit-request.json"), "rb") as f:
            self.request = json.loads(f.read().decode("utf-8"))
        if not isinstance(self.receipt, dict) or not isinstance(self.request, dict):
            raise ValueError("not an object")
        self.action = self.request.get("action")
        self.digest = self.request.get("digest")
        self.lock_fd = -1
        self.gate = None
        self.last_save = time.monotonic()

    def save(self):
        self.receipt["updated_at"] = max(0, int(time.time()))
        try:
            write_durably(self.receipt_path, self.receipt)
        except Exception:
            pass
        self.last_save = time.monotonic()

    def group_may_live(self):
        path = os.path.join(self.root, "active.json")
        try:
            with open(path, "rb") as f:
                text = f.read()
        except FileNotFoundError:
            return False
        except OSError:
            raise invalid()
        try:
            group = json.loads(text.decode("utf-8"))["group"]
        except Exception:
            raise invalid()
        if type(group) is not int or group <= 1:
            raise invalid()
        return self.group_lives(group)

    def group_lives(self, group):
        # Whether a process of the group other than a zombie is listed; a
        # listing that fails is an invalid run.
        if not self.group_exists(group):
            return False
        try:
            listing = subprocess.run(["ps", "-ax", "-o", "pgid=", "-o", "stat="], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=LISTING_WAIT,
                                     check=True)
        except Exception:
            raise invalid()
        seen = False
        for line in listing.stdout.decode("utf-8", "replace").splitlines():
            fields = line.split()
            if len(fields) < 2 or fields[0] != str(group):
                continue
            seen = True
            if not fields[1].startswith("Z"):
                return True
        if seen:
            return False
        return self.group_exists(group)

    @staticmethod
    def group_exists(group):
        try:
            os.killpg(group, 0)
        except ProcessLookupError:
            return False
        except PermissionError:
            return True
        return True

    def launch(self):
        package = os.path.join(self.dir, "package")
        entries = os.listdir(package)
        if len(entries) != 1:
            raise invalid()
        top = os.path.join(package, entries[0])
        installer = os.path.join(top, "scripts", "install.py")
        self.gate = subprocess.Popen(
            [sys.executable, "-I", "-c", GATE, self.dir, installer, str(GATE_WAIT),
             os.path.join(self.dir, "kit-request.json")],
            cwd=top, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True, pass_fds=(self.lock_fd,), close_fds=True,
            restore_signals=True, preexec_fn=default_signals)
        write_durably(os.path.join(self.root, "active.json"), {"group": self.gate.pid, "supervisor": os.getpid()})
        write_durably(os.path.join(self.dir, "admitted"), {"ready": True})

    def apply(self, line):
        try:
            event = json.loads(line.decode("utf-8"))
        except Exception:
            raise invalid()
        if not isinstance(event, dict) or type(event.get("protocol")) is not int or event.get("protocol") != 1:
            raise invalid()
        try:
            json.dumps(event, ensure_ascii=False).encode("utf-8")
        except Exception:
            raise invalid()
        kind = event.get("event")
        if kind == "step":
            name, state = event.get("step"), event.get("state")
            if not token(name) or state not in ("running", "completed"):
                raise invalid()
            steps = [s for s in self.receipt.get("steps", []) if s.get("step") != name]
            steps.append({"step": name, "state": state})
            if len(steps) > MAX_ITEMS:
                raise invalid()
            self.receipt["steps"] = steps
        elif kind == "preview":
            plan, digest = event.get("plan"), event.get("digest")
            if self.action != "preview" or not isinstance(plan, dict) or not hex_digest(digest):
                raise invalid()
            self.receipt["result"] = {"event": "preview", "plan": plan, "digest": digest}
        elif kind == "completed":
            digest, installation = event.get("digest"), event.get("installation_id")
            if self.action != "install" or not isinstance(digest, str) or digest != self.digest \
                    or not token(installation):
                raise invalid()
            self.receipt["result"] = {"event": "completed", "installation_id": installation, "digest": digest}
        elif kind == "error":
            code = event.get("code")
            if not isinstance(code, str):
                raise invalid()
            self.receipt["error"] = code if code in KIT_CODES else "installation_failed"
            if "errors" in event:
                items = itemised(event["errors"], False)
                if items:
                    self.receipt["errors"] = items
        elif kind == "invalid":
            if "errors" not in event:
                raise invalid()
            items = itemised(event["errors"], True)
            if items is None:
                raise invalid()
            self.receipt["error"] = "invalid_answers"
            self.receipt["errors"] = items
        else:
            raise invalid()

    def run(self):
        try:
            self.lock_fd = os.open(os.path.join(self.root, "installer.lock"),
                                   os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            fcntl.flock(self.lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise Ending("failed", "installer_busy")
        if self.group_may_live():
            raise Ending("failed", "installer_busy")
        if os.path.exists(os.path.join(self.dir, "cancel")):
            raise Ending("cancelled")
        try:
            self.launch()
        except Ending:
            raise
        except Exception:
            raise invalid()
        self.receipt["state"] = "running"
        self.save()
        lines = queue.Queue(8)
        threading.Thread(target=read_lines, args=(self.gate.stdout, lines), daemon=True).start()
        threading.Thread(target=keep_diagnostics, args=(self.gate.stderr, os.path.join(self.dir, "diagnostics.log")),
                         daemon=True).start()
        deadline = time.monotonic() + (PREVIEW_DEADLINE if self.action == "preview" else INSTALL_DEADLINE)
        ended = False
        while not (ended and self.gate_exited()):
            if os.path.exists(os.path.join(self.dir, "cancel")):
                raise Ending("cancelled")
            if time.monotonic() >= deadline:
                raise Ending("failed", "installer_timeout")
            try:
                item = lines.get(timeout=QUEUE_WAIT)
            except queue.Empty:
                item = None
            if item is not None:
                kind, data = item
                if kind == "failure":
                    raise invalid()
                if kind == "end":
                    ended = True
                else:
                    self.apply(data)
                    self.save()
            if time.monotonic() - self.last_save >= SAVE_EVERY:
                self.save()
        status = self.gate_status
        if status == 0 and "result" in self.receipt and "error" not in self.receipt:
            raise Ending("completed")
        raise Ending("failed", self.receipt.get("error") or "installer_failed")

    gate_status = None

    def gate_exited(self):
        # The exit is noticed without reaping: the group id stays reserved
        # until the group has been killed at the finish.
        try:
            info = os.waitid(os.P_PID, self.gate.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return True
        if info is None:
            return False
        if info.si_code == os.CLD_EXITED:
            self.gate_status = info.si_status
        else:
            self.gate_status = -info.si_status
        return True

    def finish(self, ending):
        self.receipt["state"] = ending.state
        if ending.error is not None:
            self.receipt["error"] = ending.error
        elif ending.state == "completed":
            self.receipt.pop("error", None)
        if self.gate is not None:
            deadline = time.monotonic() + KILL_WAIT
            try:
                os.killpg(self.gate.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            except OSError:
                pass
            try:
                self.gate.wait(timeout=KILL_WAIT)
            except Exception:
                self.receipt["state"] = "uncertain"
                self.receipt["error"] = "process_cleanup_failed"
            # The gate may have ended long before (its exit was only noticed),
            # while what it started is still on its way out: the run ends once
            # the group is gone, within the same wait, so that nothing of it
            # outlives the supervision or holds the installer lock after it.
            while time.monotonic() < deadline:
                try:
                    if not self.group_lives(self.gate.pid):
                        break
                except Ending:
                    break  # no listing: the next run's own check decides
                time.sleep(0.01)
        remove_tree(os.path.join(self.dir, "package"))
        for name in ("archive.zip", "kit-request.json"):
            try:
                os.unlink(os.path.join(self.dir, name))
            except OSError:
                pass
        self.save()
        if self.lock_fd >= 0:
            os.close(self.lock_fd)


def default_signals():
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


def read_lines(stream, lines):
    try:
        while True:
            line = stream.readline(MAX_LINE + 1)
            if not line:
                break
            if len(line) > MAX_LINE:
                lines.put(("failure", None))
                return
            lines.put(("line", line))
    except Exception:
        lines.put(("failure", None))
        return
    lines.put(("end", None))


def keep_diagnostics(stream, path):
    kept = 0
    out = None
    try:
        out = open(path, "wb")
    except OSError:
        out = None
    try:
        while True:
            block = stream.read1(4096)
            if not block:
                break
            if out is not None and kept < MAX_DIAGNOSTICS:
                part = block[:MAX_DIAGNOSTICS - kept]
                out.write(part)
                out.flush()
                kept += len(part)
    except Exception:
        pass
    finally:
        if out is not None:
            out.close()


def remove_tree(path):
    try:
        st = os.lstat(path)
    except OSError:
        return
    import stat as stat_module
    if not stat_module.S_ISDIR(st.st_mode):
        try:
            os.unlink(path)
        except OSError:
            pass
        return
    for top, dirs, files in os.walk(path, topdown=False):
        for name in files:
            try:
                os.unlink(os.path.join(top, name))
            except OSError:
                pass
        for name in dirs:
            full = os.path.join(top, name)
            try:
                if os.path.islink(full):
                    os.unlink(full)
                else:
                    os.rmdir(full)
            except OSError:
                pass
    try:
        os.rmdir(path)
    except OSError:
        pass


def main():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    os.umask(0o077)
    if len(sys.argv) != 3:
        sys.exit(1)
    execution_dir = os.path.abspath(sys.argv[1])
    root = os.path.abspath(sys.argv[2])
    try:
        supervisor = Supervisor(execution_dir, root)
    except Exception:
        sys.exit(1)
    try:
        supervisor.run()
        ending = Ending("failed", "invalid_installer_output")
    except Ending as e:
        ending = e
    except Exception:
        ending = invalid()
    supervisor.finish(ending)
    sys.exit(0)


main()
#)PY"
