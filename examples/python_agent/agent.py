#!/usr/bin/env python3
"""A small agent: runs `owlery listen --agent ID --format json` and acts on each message.

usage: agent.py --agent ID [--owlery PATH] [--max-messages N] [--window N] [--state FILE]

For each message it prints one line, "message from SENDER: FIRST LINE OF THE
BODY" ("(no sender)" for an empty sender), once: a copy of a message seen
before is skipped with a line on standard error. With --state, what it has
seen is kept in FILE across runs, so that copies that come after a restart
are skipped too. Ctrl-C, SIGTERM or --max-messages stop the listener the way
owlery expects (SIGINT); the messages it prints while it stops are still
acted on, since owlery counts them as taken. The exit status is the
listener's (128 + N when a signal N ended it).
Standard library only; docs/agents.md describes the lines and the rules.
"""

import argparse
import collections
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys

# How long the listener may take to stop once asked: its connections get
# 2 s and it ends itself within 10 s; then it is killed.
STOP_WAIT_SECONDS = 15


class Duplicates:
    """Tells a copy of a message seen before from a new message.

    A spool row is printed twice when owlery ended between printing it and
    marking it delivered (a crash, SIGKILL), or when a listener that could
    not mark it (a store it could not write) stopped: the next `owlery
    listen` prints it again, with the same spool_id. One listener process
    never prints a row twice, so these copies come after a restart: the ids
    are worth keeping across runs (--state), all of them (a few bytes each).

    A live message has no id. `owlery send` and the render count a live
    message as taken only when the agent ends the connection in order within
    2 s; otherwise (the agent was slow, e.g. its reader stalled) they spool
    it as well, and the same message comes a second time, from the spool,
    with a spool_id of its own: usually a few seconds after the live copy,
    at the next start when the listener stopped meanwhile, and in rare cases
    before the live copy. Nothing links the two copies; the sender and the
    body are all they share. So a message whose sender and body match one of
    the last `window` messages, one of the two being live, is taken for such
    a copy. That is a guess the program does not make for us: a sender that
    really sends the same text twice within the window is acted on once. Two
    spool rows with the same text but different ids are two messages (each
    row is enqueued once) and are both acted on.
    """

    def __init__(self, window):
        self.spool_ids = set()
        self.recent = collections.deque(maxlen=window)  # (content key, source) of the last messages

    @staticmethod
    def content_key(message):
        digest = hashlib.sha256()
        for text in (message["from"], message["body"]):
            data = text.encode("utf-8")
            digest.update(len(data).to_bytes(8, "big"))
            digest.update(data)
        return digest.hexdigest()

    def seen(self, message):
        """True for a copy; else the message is remembered and False."""
        key = self.content_key(message)
        source = message["source"]
        if source == "spool":
            if message["spool_id"] in self.spool_ids:
                return True
            self.spool_ids.add(message["spool_id"])
            copy = (key, "live") in self.recent
        else:
            copy = (key, "live") in self.recent or (key, "spool") in self.recent
        if not copy:
            self.recent.append((key, source))
        return copy

    def load(self, path):
        try:
            with open(path, encoding="utf-8") as f:
                state = json.load(f)
        except FileNotFoundError:
            return
        self.spool_ids = set(state["spool_ids"])
        self.recent.extend((key, source) for key, source in state["recent"])

    def save(self, path):
        # Written whole to a file beside it, then put in its place: a crash
        # leaves the old state or the new one, never half of one.
        temporary = path + ".tmp"
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump({"spool_ids": sorted(self.spool_ids), "recent": list(self.recent)}, f)
        os.replace(temporary, path)


def first_line(body):
    return body.split("\n", 1)[0]


def act_on(message):
    sender = message["from"] or "(no sender)"
    print(f"message from {sender}: {first_line(message['body'])}", flush=True)


def main():
    parser = argparse.ArgumentParser(description="An agent that acts on the messages owlery hands it.")
    parser.add_argument("--agent", required=True, help="the agent id")
    parser.add_argument("--owlery", help="the owlery program (default: owlery on PATH)")
    parser.add_argument("--max-messages", type=int, metavar="N", help="stop after acting on N messages")
    parser.add_argument("--window", type=int, default=256, metavar="N",
                        help="how many recent messages a copy of a live one is looked for among (default 256)")
    parser.add_argument("--state", metavar="FILE", help="keep what was seen in FILE across runs")
    args = parser.parse_args()
    owlery = args.owlery or shutil.which("owlery")
    if not owlery:
        print("agent: no owlery on PATH; give --owlery PATH", file=sys.stderr)
        return 2
    if args.max_messages is not None and args.max_messages < 1:
        print("agent: --max-messages must be at least 1", file=sys.stderr)
        return 2
    duplicates = Duplicates(args.window)
    if args.state:
        try:
            duplicates.load(args.state)
        except (OSError, ValueError, KeyError, TypeError) as e:
            print(f"agent: cannot read the state {args.state}: {e}", file=sys.stderr)
            return 2

    child = subprocess.Popen([owlery, "listen", "--agent", args.agent, "--format", "json"],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    stopping = False

    def stop_child(*_):
        # Ctrl-C in a terminal reaches the listener as well; asking again is harmless.
        nonlocal stopping
        stopping = True
        if child.poll() is None:
            child.send_signal(signal.SIGINT)

    signal.signal(signal.SIGINT, stop_child)
    signal.signal(signal.SIGTERM, stop_child)

    acted = 0
    try:
        # Read to the end of the listener's output, also after asking it to
        # stop: what it prints until then was taken and must be acted on.
        for raw in child.stdout:
            event = json.loads(raw)
            if event["event"] == "listening":
                print(f"listening as {event['agent']} on {event['address']} (pid {event['pid']})", flush=True)
                continue
            if event["event"] != "message":
                continue
            if duplicates.seen(event):
                where = f"spool #{event['spool_id']}" if event["source"] == "spool" else "live"
                print(f"agent: skipped a copy of a message seen before ({where})", file=sys.stderr, flush=True)
            else:
                # Acted on first, then saved: a crash in between acts on it
                # again rather than never (at least once, as owlery).
                act_on(event)
                acted += 1
            if args.state:
                duplicates.save(args.state)
            if args.max_messages is not None and acted >= args.max_messages and not stopping:
                stop_child()
    except (ValueError, KeyError, OSError) as e:
        print(f"agent: {e}", file=sys.stderr)
        stop_child()
    finally:
        try:
            status = child.wait(timeout=STOP_WAIT_SECONDS if stopping else None)
        except subprocess.TimeoutExpired:
            child.kill()
            status = child.wait()
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
