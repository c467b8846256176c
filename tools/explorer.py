#!/usr/bin/env python3
"""Explores the owlery as users leave it: random states of its files, random schedules of the programs, every promise checked.

usage: explorer.py --owlery PATH --doctor PATH [--seed S] [--schedules N] [--seconds T]
                   [--verbose]

Each schedule makes a fresh home, draws a state for each name of one perch
and of the owlery (absent, as the tool makes it, a folder, a FIFO, a link out
of the home, a dangling link, a link to a device, a hard link with a second
name outside, a loose mode, another user's owner), then runs a random list of
steps against the programs as processes: `owlery send`, `owlery listen`
(with and without --ack, its reader acknowledging at once or slowly), its
reader gone or the listener killed (SIGKILL) or paused (SIGSTOP, SIGCONT),
`owlery drain`, and `sync_prompt_doctor` just before a send. Then every
process is stopped, what waits is drained, and the invariants are checked:

  taken-is-handled   every message a sender was told was taken (live or
                     spooled) was handled at least once (printed to a reader
                     without --ack, acknowledged with it), or still waits in
                     the spool, unread, for the next agent
  never-twice        no message was handled twice while nothing was killed
                     or paused and no acknowledgement came too late
  outside-untouched  nothing outside the home changed: bytes, modes, link
                     targets, the null device
  private            every file and folder the tool made is the user's alone
  deadlines          every program ended within its deadline with an exit
                     status its reference lists
  doctor-agrees      the doctor's planned delivery is what the send then did
  json-lines         every JSON line printed is one object with an "event"

It exits 0 when every invariant held in every schedule, and 1 at the first
that broke, printing the seed, the invariant, what broke it, and the
schedule shrunk to the fewest steps and odd states that still break it (each
candidate tried three times, since timing varies). `--seed S` replays a
schedule: the states, the steps and their offsets follow from it. Another
user's owner is drawn only when run as root. Standard library only.
"""

import argparse
import hashlib
import json
import os
import random
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time

AGENT = "ex-owl"
FILE_STATES = ["absent", "right", "folder", "fifo", "link-out", "dangling", "link-device", "hardlink-out", "loose",
               "other-owner"]
FOLDER_STATES = ["right", "loose", "other-owner"]
# The names of a perch and of the owlery a schedule draws a state for, and
# whether each is a folder.
NAMES = {"marker": False, "lock": False, "spool": False, "registry": False, "perch": True, "owlery": True}
EXIT_STATUSES = {"send": {0, 1, 2, 3}, "drain": {0, 1, 2, 4}, "listen": {0, 1, 2}, "doctor": {0, 1, 2}}
# Each program's own bound, with room for a loaded machine: a send's connect
# (2 s), frame (10 s), wait for the end (2 s) and store (5 s); a drain's lock
# (5 s) and store; a stop's 10 s limit.
DEADLINE_S = {"send": 40, "drain": 40, "doctor": 40, "listen-stop": 20}
OTHER_UID = 65534


class Broken(Exception):
    def __init__(self, invariant, detail):
        super().__init__(f"{invariant}: {detail}")
        self.invariant = invariant
        self.detail = detail


# ---- a schedule: its states and steps, drawn from a seed -------------------

def draw(seed, as_root):
    rng = random.Random(seed)
    states = {}
    for name, folder in NAMES.items():
        choices = FOLDER_STATES if folder else FILE_STATES
        if not as_root:
            choices = [c for c in choices if c != "other-owner"]
        # Mostly as the tool makes them: odd states one or two at a time.
        states[name] = rng.choice(choices) if rng.random() < 0.35 else "right"
    steps = []
    at_ms = 0
    listening = False
    for _ in range(rng.randint(2, 9)):
        at_ms += rng.randint(0, 400)
        kinds = ["send", "send", "drain", "doctor-send"]
        if listening:
            kinds += ["send", "send", "kill-listener", "reader-gone", "pause", "stop-listener"]
        else:
            kinds += ["listen", "listen"]
        kind = rng.choice(kinds)
        step = {"at_ms": at_ms, "op": kind}
        if kind == "listen":
            step["ack"] = rng.random() < 0.6
            step["slow_ms"] = rng.choice([0, 0, 50, 400])
            listening = True
        if kind in ("kill-listener", "reader-gone", "stop-listener"):
            listening = False
        if kind == "pause":
            step["ms"] = rng.randint(100, 1500)
        steps.append(step)
    return {"seed": seed, "states": states, "steps": steps}


# ---- the home, its planted states, and what lies outside it ---------------

class Home:
    def __init__(self, work, states, as_root):
        self.work = work
        self.home = os.path.join(work, "home")
        self.outside = os.path.join(work, "outside")
        os.mkdir(self.home, 0o700)
        os.mkdir(self.outside, 0o700)
        self.owlery = os.path.join(self.home, "owlery")
        self.perch = os.path.join(self.owlery, AGENT)
        self.states = states
        self.as_root = as_root
        self.planted = set()  # the paths a state put there: not the tool's making
        self.env = dict(os.environ, QOR_HOME=self.home)
        self.env.pop("QOR_JSON_LINES_DIR", None)
        for i in range(3):
            path = os.path.join(self.outside, f"file{i}")
            with open(path, "w") as f:
                f.write(f"the user's own file {i}\n")
            os.chmod(path, 0o644)
        self.other = os.path.join(self.work, "theirs")
        os.mkdir(self.other, 0o755)

    def path_of(self, name):
        return {"marker": os.path.join(self.perch, ".has-messages"),
                "lock": os.path.join(self.perch, ".drain-lock"),
                "spool": os.path.join(self.perch, "spool.db"),
                "registry": os.path.join(self.owlery, ".registry"),
                "perch": self.perch, "owlery": self.owlery}[name]

    def plant(self):
        """Puts each drawn state at its name (after the tool made the files)."""
        # Files first, folders last, so that a folder's state does not keep
        # us out of it.
        for name in ["marker", "lock", "spool", "registry", "perch", "owlery"]:
            state, path = self.states[name], self.path_of(name)
            if state == "right":
                continue
            self.planted.add(path)
            if NAMES[name]:
                if state == "loose":
                    os.chmod(path, 0o755)
                elif state == "other-owner":
                    os.chown(path, OTHER_UID, OTHER_UID)
                continue
            self.remove(path)
            if name == "spool" and state != "absent":
                for side in ("-wal", "-shm"):
                    self.remove(path + side)
            target = os.path.join(self.outside, "file0" if name == "marker" else "file1" if name == "lock" else "file2")
            if state == "absent":
                self.planted.discard(path)
            elif state == "folder":
                os.mkdir(path, 0o700)
            elif state == "fifo":
                os.mkfifo(path, 0o600)
            elif state == "link-out":
                os.symlink(target, path)
            elif state == "dangling":
                os.symlink(os.path.join(self.outside, "gone"), path)
            elif state == "link-device":
                os.symlink("/dev/null", path)
            elif state == "hardlink-out":
                os.link(target, path)
            elif state == "loose":
                with open(path, "a"):
                    pass
                os.chmod(path, 0o644)
            elif state == "other-owner":
                with open(path, "a"):
                    pass
                os.chown(path, OTHER_UID, OTHER_UID)
                os.chmod(path, 0o644)

    @staticmethod
    def remove(path):
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            else:
                os.unlink(path)
        except FileNotFoundError:
            pass
        except OSError:
            subprocess.run(["rm", "-rf", path], check=False)

    def outside_snapshot(self):
        seen = {}
        for root, dirs, files in os.walk(self.outside):
            for name in dirs + files:
                path = os.path.join(root, name)
                st = os.lstat(path)
                entry = (stat.S_IFMT(st.st_mode), st.st_mode & 0o7777, st.st_uid)
                if stat.S_ISLNK(st.st_mode):
                    entry += (os.readlink(path),)
                elif stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        data = f.read()
                    entry += (f"{len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()[:12]}",)
                seen[path] = entry
        st = os.stat("/dev/null")
        seen["/dev/null"] = (stat.S_ISCHR(st.st_mode), st.st_mode & 0o7777)
        return seen

    def not_private(self):
        """What the tool made under the owlery that others may reach."""
        found = []
        if not os.path.isdir(self.owlery) or os.path.islink(self.owlery):
            return found
        for root, dirs, files in os.walk(self.owlery):
            for name in dirs + files:
                path = os.path.join(root, name)
                if path in self.planted or any(path.startswith(p + os.sep) for p in self.planted):
                    continue
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode) or st.st_uid != os.geteuid():
                    continue
                if st.st_mode & 0o077:
                    found.append(f"{path} mode {st.st_mode & 0o7777:04o}")
        return found


# ---- the programs ---------------------------------------------------------

class Run:
    """What the schedule saw: words senders were told, messages handled."""

    def __init__(self):
        self.lock = threading.Lock()
        self.told = {}       # body -> word
        self.handled = {}    # body -> times handled
        # A process was killed or paused, or an acknowledgement came after its
        # sender's wait: a message may rightly come twice.
        self.may_repeat = False
        self.problems = []   # (invariant, detail) found on the way
        self.lines = []

    def handle(self, body):
        with self.lock:
            self.handled[body] = self.handled.get(body, 0) + 1

    def broke(self, invariant, detail):
        with self.lock:
            self.problems.append((invariant, detail))


def check_json_line(run, raw, where):
    try:
        doc = json.loads(raw)
    except ValueError:
        run.broke("json-lines", f"{where} printed a line that is not JSON: {raw[:120]!r}")
        return None
    if not isinstance(doc, dict) or "event" not in doc:
        run.broke("json-lines", f"{where} printed a JSON line without an event: {raw[:120]!r}")
        return None
    return doc


class Listener:
    """`owlery listen --format json` with a reader of ours."""

    def __init__(self, owlery, home, run, ack, slow_ms):
        self.run = run
        self.ack = ack
        self.slow_s = slow_ms / 1000
        args = [owlery, "listen", "--agent", AGENT, "--format", "json"] + (["--ack"] if ack else [])
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=home.env)
        self.reader_gone = False
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.err = []
        self.err_reader = threading.Thread(target=self.read_err, daemon=True)
        self.err_reader.start()
        self.ready.wait(10)

    def read(self):
        try:
            for raw in self.process.stdout:
                doc = check_json_line(self.run, raw, "owlery listen")
                if doc is None:
                    continue
                if doc["event"] == "listening":
                    self.ready.set()
                    continue
                if doc["event"] != "message":
                    continue
                # Handling takes its time; an agent that dies meanwhile has
                # not handled what it had not finished.
                if self.slow_s:
                    time.sleep(self.slow_s)
                if self.reader_gone:
                    return
                self.run.handle(doc["body"])
                if self.ack:
                    self.process.stdin.write(doc["ack"].encode() + b"\n")
                    self.process.stdin.flush()
        except (OSError, ValueError):
            pass
        finally:
            self.ready.set()

    def read_err(self):
        for raw in self.process.stderr:
            self.err.append(raw.decode("utf-8", "replace"))
            # Lines that claim to be JSON (older builds write text there).
            if raw.lstrip().startswith(b"{"):
                check_json_line(self.run, raw, "owlery listen (standard error)")
            # A live message acknowledged too late was spooled by its sender
            # as well: it comes again, as the guide says.
            if b"not acknowledged within" in raw or b"came after its message was given up on" in raw:
                self.run.may_repeat = True

    def gone(self):
        """The agent died: its ends of the pipes close."""
        self.reader_gone = True
        self.run.may_repeat = True
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self.finish(expect=None)

    def kill(self):
        self.run.may_repeat = True
        self.process.kill()
        self.finish(expect=None)

    def pause(self, ms):
        self.run.may_repeat = True  # a paused listener may see its senders give up
        self.process.send_signal(signal.SIGSTOP)
        time.sleep(ms / 1000)
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        self.finish(expect=EXIT_STATUSES["listen"])

    def finish(self, expect):
        try:
            status = self.process.wait(timeout=DEADLINE_S["listen-stop"])
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self.run.broke("deadlines", "owlery listen did not end within 20 s of its stop")
            return
        self.reader.join(5)
        self.err_reader.join(5)  # its lines say whether a message may rightly come twice
        if expect is not None and status not in expect:
            self.run.broke("deadlines", f"owlery listen ended with {status}: {''.join(self.err)[-300:]}")


def run_program(run, name, args, env):
    start = time.monotonic()
    try:
        done = subprocess.run(args, capture_output=True, timeout=DEADLINE_S[name], env=env)
    except subprocess.TimeoutExpired:
        run.broke("deadlines", f"{' '.join(args[:3])} did not end within {DEADLINE_S[name]} s")
        return None
    if done.returncode not in EXIT_STATUSES[name]:
        run.broke("deadlines", f"{' '.join(args[:3])} ended with {done.returncode}: {done.stderr[-300:]!r}")
    done.elapsed = time.monotonic() - start
    return done


def send(run, programs, home, body):
    done = run_program(run, "send", [programs.owlery, "send", "--agent", AGENT, "--from", "explorer", "--body", body],
                       home.env)
    word = done.stdout.decode().strip().splitlines()[-1] if done and done.stdout.strip() else "-"
    with run.lock:
        run.told[body] = word
    return word


def drain(run, programs, home):
    done = run_program(run, "drain", [programs.owlery, "drain", "--agent", AGENT, "--format", "json"], home.env)
    if done is None:
        return None
    for raw in done.stdout.splitlines():
        doc = check_json_line(run, raw, "owlery drain")
        if doc and doc["event"] == "message":
            run.handle(doc["body"])
    for raw in done.stderr.splitlines():
        if raw.lstrip().startswith(b"{"):
            check_json_line(run, raw, "owlery drain (standard error)")
    return done.returncode


def doctor_then_send(run, programs, home, body):
    done = run_program(run, "doctor", [programs.doctor, "--agent", AGENT, "--format", "json"], home.env)
    if done is None or done.returncode != 0:
        return
    try:
        planned = json.loads(done.stdout)["agents"][0]["delivery"]
    except (ValueError, KeyError, IndexError):
        run.broke("json-lines", f"the doctor's document cannot be read: {done.stdout[:200]!r}")
        return
    word = send(run, programs, home, body)
    if {"nobody": "lost"}.get(planned, planned) != word:
        run.broke("doctor-agrees", f"the doctor planned {planned}, the send then said {word}")


# ---- one schedule ---------------------------------------------------------

def run_schedule(schedule, programs, as_root, verbose=False):
    """The list of (invariant, detail) that broke; empty when all held."""
    run = Run()
    with tempfile.TemporaryDirectory(prefix="explorer-") as work:
        os.chmod(work, 0o755)  # another user's folder inside must be reachable to be judged
        home = Home(work, schedule["states"], as_root)
        # The tool makes its files first: a spool with its marker, a drain's
        # lock, the registry; then the drawn states replace them.
        send(run, programs, home, "setup-0")
        drain(run, programs, home)
        registry = sqlite3.connect(os.path.join(home.owlery, ".registry"))
        registry.execute("CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
                         "pid INTEGER NOT NULL, started TEXT NOT NULL)")
        registry.commit()
        registry.close()
        os.chmod(os.path.join(home.owlery, ".registry"), 0o600)
        home.plant()
        before = home.outside_snapshot()
        listener = None
        start = time.monotonic()
        count = 0
        for step in schedule["steps"]:
            delay = step["at_ms"] / 1000 - (time.monotonic() - start)
            if delay > 0:
                time.sleep(delay)
            op = step["op"]
            if verbose:
                print(f"  step {step}", file=sys.stderr)
            if op in ("send", "doctor-send"):
                count += 1
                body = f"message-{count}"
                if op == "doctor-send" and listener is None:
                    doctor_then_send(run, programs, home, body)
                else:
                    send(run, programs, home, body)
            elif op == "drain":
                drain(run, programs, home)
            elif op == "listen" and listener is None:
                listener = Listener(programs.owlery, home, run, step["ack"] and programs.ack, step["slow_ms"])
            elif op == "kill-listener" and listener:
                listener.kill()
                listener = None
            elif op == "reader-gone" and listener:
                # Without --ack a reader that goes loses what the pipe held:
                # documented, and --ack is the way out. A build without
                # --ack offers none, so there its reader goes too.
                if listener.ack or not programs.ack:
                    listener.gone()
                else:
                    listener.stop()
                listener = None
            elif op == "pause" and listener:
                listener.pause(step["ms"])
            elif op == "stop-listener" and listener:
                listener.stop()
                listener = None
        if listener:
            listener.stop()
        # What waits is handed to the next agent: a drain takes it, and what
        # no drain can take (its lock cannot be taken, its spool not read)
        # still waits, unread, in the spool.
        drain(run, programs, home)
        waiting = waiting_bodies(home)
        for body, word in run.told.items():
            if word in ("live", "spooled") and run.handled.get(body, 0) == 0 and body not in waiting:
                run.broke("taken-is-handled", f"{body} was told {word} and never handled nor kept")
        if not run.may_repeat:
            for body, n in run.handled.items():
                if n > 1:
                    run.broke("never-twice", f"{body} was handled {n} times and nothing was killed")
        after = home.outside_snapshot()
        for path in sorted(set(before) | set(after)):
            if before.get(path) != after.get(path):
                run.broke("outside-untouched", f"{path} changed: {before.get(path)!r} -> {after.get(path)!r}")
        for what in home.not_private():
            run.broke("private", what)
        # Restore what a planted state took away, so that the folder goes.
        subprocess.run(["chown", "-R", f"{os.geteuid()}:{os.getegid()}", work], capture_output=True)
        subprocess.run(["chmod", "-R", "u+rwx", work], capture_output=True)
    return run.problems


def waiting_bodies(home):
    path = os.path.join(home.perch, "spool.db")
    if not os.path.isfile(path) or os.path.islink(path):
        return set()
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
        try:
            return {b for (b,) in db.execute("SELECT body FROM messages WHERE delivered = 0")}
        finally:
            db.close()
    except sqlite3.Error:
        return set()


# ---- shrinking ------------------------------------------------------------

def still_breaks(candidate, invariant, programs, as_root):
    for _ in range(3):
        if any(inv == invariant for inv, _ in run_schedule(candidate, programs, as_root)):
            return True
    return False


def shrink(schedule, invariant, programs, as_root, deadline):
    best = schedule
    changed = True
    while changed and time.monotonic() < deadline:
        changed = False
        for i in range(len(best["steps"])):
            candidate = dict(best, steps=best["steps"][:i] + best["steps"][i + 1:])
            if still_breaks(candidate, invariant, programs, as_root):
                best, changed = candidate, True
                break
        if changed:
            continue
        for name, state in best["states"].items():
            if state == "right":
                continue
            candidate = dict(best, states=dict(best["states"], **{name: "right"}))
            if still_breaks(candidate, invariant, programs, as_root):
                best, changed = candidate, True
                break
    return best


def main():
    parser = argparse.ArgumentParser(description="Random owlery states and schedules, every promise checked.")
    parser.add_argument("--owlery", required=True, help="the owlery program under test")
    parser.add_argument("--doctor", required=True, help="the sync_prompt_doctor program under test")
    parser.add_argument("--seed", help="run these schedules (a seed, or seeds separated by commas), then stop")
    parser.add_argument("--schedules", type=int, default=20, help="how many schedules (default 20)")
    parser.add_argument("--seconds", type=float, default=60, help="stop starting schedules after this long (default 60)")
    parser.add_argument("--verbose", action="store_true", help="print each schedule and step")
    parser.add_argument("--shrink-seconds", type=float, default=120,
                        help="how long a failure may be shrunk (default 120)")
    parser.add_argument("--keep-going", action="store_true",
                        help="go on after a failure, and list each different one found (the long run)")
    args = parser.parse_args()

    class Programs:
        owlery = os.path.abspath(args.owlery)
        doctor = os.path.abspath(args.doctor)
        ack = False  # whether this owlery takes --ack (an older build does not)

    for program in (Programs.owlery, Programs.doctor):
        if not os.access(program, os.X_OK):
            print(f"explorer: not a program: {program}", file=sys.stderr)
            return 2
    help_text = subprocess.run([Programs.owlery, "listen", "--help"], capture_output=True, timeout=20).stdout
    Programs.ack = b"--ack" in help_text
    as_root = os.geteuid() == 0
    try:
        seeds = [int(s) for s in args.seed.split(",")] if args.seed else None
    except ValueError:
        print(f"explorer: --seed takes numbers separated by commas: {args.seed}", file=sys.stderr)
        return 2
    start = time.monotonic()
    fresh = random.SystemRandom()
    ran = 0
    found = {}  # each different failure, shrunk: the seed that found it
    while True:
        if seeds is not None:
            if ran >= len(seeds):
                break
            seed = seeds[ran]
        else:
            if ran >= args.schedules or time.monotonic() - start >= args.seconds:
                break
            seed = fresh.randrange(2**32)
        schedule = draw(seed, as_root)
        if args.verbose:
            print(f"schedule {seed}: {json.dumps(schedule['states'])}", file=sys.stderr)
        problems = run_schedule(schedule, Programs, as_root, args.verbose)
        ran += 1
        if not problems:
            continue
        invariant, detail = problems[0]
        print(f"explorer: seed {seed} broke {invariant}: {detail} (shrinking)", flush=True)
        shrunk = shrink(schedule, invariant, Programs, as_root, time.monotonic() + args.shrink_seconds)
        odd = {k: v for k, v in shrunk["states"].items() if v != "right"}
        key = (invariant, json.dumps(odd, sort_keys=True), tuple(step["op"] for step in shrunk["steps"]))
        if key in found:
            continue
        found[key] = seed
        print(f"explorer: shrunk to {len(shrunk['steps'])} steps; states {json.dumps(odd)}")
        for step in shrunk["steps"]:
            print(f"  {json.dumps(step)}")
        print(f"explorer: replay with --seed {seed}", flush=True)
        if not args.keep_going:
            return 1
    elapsed = time.monotonic() - start
    if found:
        print(f"explorer: {ran} schedules in {elapsed:.0f} s, {len(found)} different failures")
        return 1
    print(f"explorer: {ran} schedules in {elapsed:.0f} s, every invariant held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
