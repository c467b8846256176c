#!/usr/bin/env python3
"""A small agent: runs `owlery listen --agent ID --format json --ack` and acts on each message.

usage: agent.py --agent ID [--owlery PATH] [--max-messages N] [--state FILE] [--delay SECONDS]

For each message it prints one line, "message from SENDER: FIRST LINE OF THE
BODY" ("(no sender)" for an empty sender), and then acknowledges it: owlery
counts a message as delivered only once its "ack" token comes back on the
listener's standard input. A message the agent did not acknowledge (it was
killed first) is handed to the next listener again, so nothing is lost.

A copy is recognised by its key: a spool row's (spool, spool_id) names it
for good, and a live message acknowledged in time never comes again. With
--state the keys of the spool rows acted on are kept in FILE (a line each,
written before the acknowledgement), so that a row handed again after a
crash is skipped, and acknowledged, rather than acted on twice.

Ctrl-C, SIGTERM or --max-messages stop the listener the way owlery expects
(SIGINT); messages it prints while it stops are still acted on. When the
agent itself dies, its listener sees its pipes close and ends too. The exit
status is the listener's (128 + N when a signal N ended it).
Standard library only; docs/agents.md describes the lines and the rules.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

# How long the listener may take to stop once asked: its connections get
# 2 s and it ends itself within 10 s; then it is killed.
STOP_WAIT_SECONDS = 15


class Seen:
    """The spool rows acted on, by (spool, spool_id), kept across runs in a file."""

    def __init__(self, path):
        self.keys = set()
        self.file = None
        if path:
            try:
                with open(path, encoding="utf-8") as f:
                    self.keys = {line.rstrip("\n") for line in f if line.endswith("\n")}
            except FileNotFoundError:
                pass
            self.file = open(path, "a", encoding="utf-8")

    @staticmethod
    def key(message):
        """The key of a spool row, or None for a live message (it has none, and needs none)."""
        if message["source"] != "spool":
            return None
        return f"{message.get('spool', '')}:{message['spool_id']}"

    def __contains__(self, key):
        return key is not None and key in self.keys

    def add(self, key):
        if key is None:
            return
        self.keys.add(key)
        if self.file:
            # Flushed before the acknowledgement: a crash after it finds the
            # key (the kernel keeps what was written when a process dies; a
            # machine that loses power would need os.fsync as well).
            self.file.write(key + "\n")
            self.file.flush()


def first_line(body):
    return body.split("\n", 1)[0]


def act_on(message, delay):
    sender = message["from"] or "(no sender)"
    if delay:
        time.sleep(delay)
    print(f"message from {sender}: {first_line(message['body'])}", flush=True)


def main():
    parser = argparse.ArgumentParser(description="An agent that acts on the messages owlery hands it.")
    parser.add_argument("--agent", required=True, help="the agent id")
    parser.add_argument("--owlery", help="the owlery program (default: owlery on PATH)")
    parser.add_argument("--max-messages", type=int, metavar="N", help="stop after acting on N messages")
    parser.add_argument("--state", metavar="FILE", help="keep the keys of the spool rows acted on in FILE")
    parser.add_argument("--delay", type=float, default=0.0, metavar="SECONDS",
                        help="how long acting on a message takes (to try a slow agent)")
    args = parser.parse_args()
    owlery = args.owlery or shutil.which("owlery")
    if not owlery:
        print("agent: no owlery on PATH; give --owlery PATH", file=sys.stderr)
        return 2
    if args.max_messages is not None and args.max_messages < 1:
        print("agent: --max-messages must be at least 1", file=sys.stderr)
        return 2
    try:
        seen = Seen(args.state)
    except OSError as e:
        print(f"agent: cannot use the state {args.state}: {e}", file=sys.stderr)
        return 2

    child = subprocess.Popen([owlery, "listen", "--agent", args.agent, "--format", "json", "--ack"],
                             stdout=subprocess.PIPE, stdin=subprocess.PIPE)
    stopping = False

    def stop_child(*_):
        # Ctrl-C in a terminal reaches the listener as well; asking again is harmless.
        nonlocal stopping
        stopping = True
        if child.poll() is None:
            child.send_signal(signal.SIGINT)

    def acknowledge(event):
        try:
            child.stdin.write(event["ack"].encode("ascii") + b"\n")
            child.stdin.flush()
        except OSError:
            pass  # the listener is gone: the message comes again to the next one

    signal.signal(signal.SIGINT, stop_child)
    signal.signal(signal.SIGTERM, stop_child)

    acted = 0
    try:
        # Read to the end of the listener's output, also after asking it to
        # stop: what it prints until then waits for its acknowledgement.
        for raw in child.stdout:
            event = json.loads(raw)
            if event["event"] == "listening":
                print(f"listening as {event['agent']} on {event['address']} (pid {event['pid']})", flush=True)
                continue
            if event["event"] != "message":
                continue
            key = Seen.key(event)
            if key in seen:
                print(f"agent: skipped a copy of a message seen before (spool #{event['spool_id']})",
                      file=sys.stderr, flush=True)
            else:
                # Acted on, then recorded, then acknowledged: a crash in
                # between acts on it again rather than never.
                act_on(event, args.delay)
                seen.add(key)
                acted += 1
            acknowledge(event)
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
