#!/usr/bin/env python3
"""Kills the example agent (agent.py, on `owlery listen --ack`) at random points and checks that nothing is lost.

usage: crash_test.py --owlery PATH [--rows N] [--kills K] [--seed S]

In a fresh QOR_HOME:
  1. An idle agent killed with SIGKILL: its listener ends within a second
     (measured; failed past 10 s), with its registry row, and an agent
     started at once listens under the same id. So does a listener without
     --ack whose reader closes its pipe.
  2. A backlog of N spool rows (written straight into spool.db, as another
     writer of the spool would) and live sends beside it, while the agent
     is killed K times at random moments and started again. Afterwards:
       - every row and every message a sender was told was taken (`live`
         or `spooled`) was acted on at least once;
       - no row is marked delivered that the agent did not act on;
       - every message told `live` was acted on.
Prints one line and exits 0 when all held; otherwise what broke and the
seed (S replays the same kill times), and exits 1. Every wait has a deadline.
Standard library only.
"""

import argparse
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT = os.path.join(HERE, "agent.py")
ID = "crash-owl"


class Failure(Exception):
    pass


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise Failure(f"waited {seconds} s for {what}")
        time.sleep(0.02)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie (the listener is reparented to init, which reaps it soon) counts as gone.
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Agent:
    """One run of agent.py, its lines appended to the log that outlives it."""

    def __init__(self, owlery, work, log):
        self.log_path = log
        self.out = open(log, "a", encoding="utf-8")
        self.err = open(os.path.join(work, "agent.err"), "a", encoding="utf-8")
        self.process = subprocess.Popen(
            # 1 ms a message: the backlog takes seconds, so the kills land in it.
            [sys.executable, AGENT, "--agent", ID, "--owlery", owlery, "--state", os.path.join(work, "state"),
             "--delay", "0.001"],
            stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL)
        self.listener_pid = None

    def wait_listening(self, seconds=30):
        def listening():
            with open(self.log_path, encoding="utf-8") as f:
                lines = [line for line in f if line.startswith(f"listening as {ID} ")]
            if len(lines) > self.listening_before:
                self.listener_pid = int(lines[-1].rsplit("(pid ", 1)[1].rstrip(")\n"))
                return True
            return False
        wait_for(listening, seconds, "the agent's listener to start")

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.out.close()
        self.err.close()

    def stop(self, seconds=30):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the agent did not stop on SIGINT")
        finally:
            self.out.close()
            self.err.close()


def start_agent(owlery, work, log):
    before = 0
    if os.path.exists(log):
        with open(log, encoding="utf-8") as f:
            before = sum(1 for line in f if line.startswith(f"listening as {ID} "))
    agent = Agent(owlery, work, log)
    agent.listening_before = before
    agent.wait_listening()
    return agent


def registry_pid(home):
    try:
        db = sqlite3.connect(f"file:{os.path.join(home, 'owlery', '.registry')}?mode=ro", uri=True)
        try:
            row = db.execute("SELECT pid FROM agents WHERE id = ?", (ID,)).fetchone()
        finally:
            db.close()
    except sqlite3.Error:
        return None
    return row[0] if row else None


def send(owlery, body):
    result = subprocess.run([owlery, "send", "--agent", ID, "--from", "crash-test", "--body", body],
                            capture_output=True, text=True, timeout=60)
    return result.stdout.strip().splitlines()[-1] if result.stdout.strip() else f"exit {result.returncode}"


def idle_kill(owlery, work):
    """An idle agent killed: its listener goes within a second, with its row."""
    log = os.path.join(work, "idle.log")
    agent = start_agent(owlery, work, log)
    listener = agent.listener_pid
    killed = time.monotonic()
    agent.kill()
    wait_for(lambda: not alive(listener), 10, f"the listener (pid {listener}) to end after its agent was killed")
    gone_after = time.monotonic() - killed
    if registry_pid(os.environ["QOR_HOME"]) == listener:
        raise Failure("the killed agent's listener left its registry row")
    again = start_agent(owlery, work, log)
    again.stop()
    # Without --ack the pipe alone tells: a reader that closes its end (and
    # keeps running) ends the listener too.
    listener = subprocess.Popen([owlery, "listen", "--agent", ID, "--format", "json"], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    ready = json.loads(listener.stdout.readline())
    closed = time.monotonic()
    listener.stdout.close()
    try:
        status = listener.wait(timeout=10)
    except subprocess.TimeoutExpired:
        listener.kill()
        listener.wait()
        raise Failure("a listener whose reader closed its pipe did not end within 10 s")
    closed_after = time.monotonic() - closed
    err = listener.stderr.read().decode("utf-8", "replace")
    if status != 1 or "standard output's reader is gone" not in err:
        raise Failure(f"a listener whose reader closed its pipe ended with {status}: {err!r}")
    if registry_pid(os.environ["QOR_HOME"]) == ready["pid"]:
        raise Failure("a listener whose reader closed its pipe left its registry row")
    return max(gone_after, closed_after)


def backlog_kills(owlery, work, rows, kills, rng):
    home = os.environ["QOR_HOME"]
    log = os.path.join(work, "backlog.log")
    # The spool is made by a send; the backlog goes straight into it.
    if send(owlery, "row-0") != "spooled":
        raise Failure("the first row was not spooled")
    spool = os.path.join(home, "owlery", ID, "spool.db")
    db = sqlite3.connect(spool, timeout=30)
    with db:
        db.executemany("INSERT INTO messages (from_id, body, created_at) VALUES ('crash-test', ?, 0)",
                       [(f"row-{i}",) for i in range(1, rows)])
    db.close()
    # Live senders beside the kills: what each was told.
    told = {}
    sending = threading.Event()

    def sender():
        i = 0
        while not sending.is_set():
            body = f"live-{i}"
            told[body] = send(owlery, body)
            i += 1
            time.sleep(rng.uniform(0, 0.05))

    senders = threading.Thread(target=sender)
    senders.start()
    slowest_end = 0.0
    left_at_kills = []

    def undelivered():
        db = sqlite3.connect(f"file:{spool}?mode=ro", uri=True, timeout=30)
        try:
            return db.execute("SELECT COUNT(*) FROM messages WHERE delivered = 0").fetchone()[0]
        finally:
            db.close()

    try:
        for _ in range(kills):
            agent = start_agent(owlery, work, log)
            time.sleep(rng.uniform(0.05, 0.6))
            listener = agent.listener_pid
            killed = time.monotonic()
            agent.kill()
            wait_for(lambda: not alive(listener), 10, f"the listener (pid {listener}) to end after its agent was killed")
            slowest_end = max(slowest_end, time.monotonic() - killed)
            left_at_kills.append(undelivered())
    finally:
        sending.set()
        senders.join(timeout=120)
    # A last run takes what is left.
    agent = start_agent(owlery, work, log)
    try:
        wait_for(lambda: undelivered() == 0, 120, "the spool to be drained")
    finally:
        agent.stop()

    with open(log, encoding="utf-8") as f:
        acted = {line.split(": ", 1)[1].rstrip("\n") for line in f if line.startswith("message from ")}
    db = sqlite3.connect(f"file:{spool}?mode=ro", uri=True)
    delivered = {body for (body,) in db.execute("SELECT body FROM messages WHERE delivered = 1")}
    bodies = {body for (body,) in db.execute("SELECT body FROM messages")}
    db.close()
    problems = []
    missing_rows = [f"row-{i}" for i in range(rows) if f"row-{i}" not in acted]
    if missing_rows:
        problems.append(f"{len(missing_rows)} rows never acted on, e.g. {missing_rows[:3]}")
    marked_unseen = sorted(delivered - acted)
    if marked_unseen:
        problems.append(f"{len(marked_unseen)} rows marked delivered but never acted on, e.g. {marked_unseen[:3]}")
    lost = [b for b, word in told.items() if word in ("live", "spooled") and b not in acted]
    if lost:
        problems.append(f"{len(lost)} messages told taken were never acted on, e.g. {lost[:3]}")
    not_spooled = [b for b, word in told.items() if word == "spooled" and b not in bodies]
    if not_spooled:
        problems.append(f"{len(not_spooled)} messages told spooled are not in the spool, e.g. {not_spooled[:3]}")
    odd = sorted({word for word in told.values() if word not in ("live", "spooled")})
    if odd:
        problems.append(f"senders were told {odd}")
    if problems:
        raise Failure("; ".join(problems))
    live = sum(1 for word in told.values() if word == "live")
    return len(told), live, slowest_end, left_at_kills


def main():
    parser = argparse.ArgumentParser(description="Kills the example agent at random points; nothing may be lost.")
    parser.add_argument("--owlery", required=True, help="the owlery program")
    parser.add_argument("--rows", type=int, default=3000, help="the backlog's rows (default 3000)")
    parser.add_argument("--kills", type=int, default=6, help="how often the agent is killed (default 6)")
    parser.add_argument("--seed", type=int, help="the seed of the kill times (default: a fresh one)")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        os.mkdir(home, 0o700)
        os.environ["QOR_HOME"] = home
        try:
            idle_end = idle_kill(args.owlery, work)
            sent, live, slowest_end, left = backlog_kills(args.owlery, work, args.rows, args.kills, rng)
        except Failure as e:
            print(f"crash_test: {e} (seed {seed})", file=sys.stderr)
            for name in ("agent.err",):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        tail = f.readlines()[-20:]
                    print(f"--- {name} (last lines):\n" + "".join(tail), file=sys.stderr)
            return 1
    print(f"crash_test: {args.rows} rows and {sent} sends ({live} live) across {args.kills} kills (rows left at "
          f"each: {', '.join(map(str, left))}), each acted on "
          f"at least once; an idle listener ended {idle_end * 1000:.0f} ms after its reader went, the slowest of "
          f"the busy ones {slowest_end * 1000:.0f} ms (seed {seed})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
