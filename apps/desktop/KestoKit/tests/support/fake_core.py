#!/usr/bin/python3
"""A scripted stand-in for kesto-agent, for the agent link's failure paths.

FAKE_CORE_MODE picks the behaviour after (or instead of) a normal handshake; FAKE_CORE_PATCH is a
JSON list of [path, value] pairs applied to the initialize result ("a/b/c"; value null deletes).
Requests other than initialize and shutdown are echoed back as {"echo": method}.

It runs on the system interpreter by its full path: a version manager's shim can take seconds to
start when many tests start at once, past the handshake's time-out.
"""
import json
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODE = os.environ.get("FAKE_CORE_MODE", "normal")
out = sys.stdout.buffer
err = sys.stderr.buffer


def send(obj):
    out.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")
    out.flush()


def raw(data):
    out.write(data)
    out.flush()


def initialize_result():
    with open(os.path.join(HERE, "initialize_result.json")) as f:
        result = json.load(f)
    for path, value in json.loads(os.environ.get("FAKE_CORE_PATCH", "[]")):
        keys = path.split("/")
        node = result
        for key in keys[:-1]:
            node = node.setdefault(key, {})
        if value is None:
            node.pop(keys[-1], None)
        else:
            node[keys[-1]] = value
    return result


def after_handshake():
    if MODE == "exit3":
        sys.exit(3)
    if MODE == "invalid_jsonl":
        raw(b"not json\n")
    if MODE == "two_bad_lines":
        signal.signal(signal.SIGTERM, lambda *_: (err.write(b"fake: SIGTERM\n"), err.flush(), os._exit(0)))
        raw(b"bad one\nbad two\n")
    if MODE == "deep":
        raw(b"[" * 200 + b"]" * 200 + b"\n")
    if MODE == "partial":
        raw(b'{"jsonrpc":"2.0"')
        out.close()
        time.sleep(0.2)
        sys.exit(0)
    if MODE == "bad_event":
        send({"jsonrpc": "2.0", "method": "agent/event", "params": {"type": 5}})
    if MODE == "bad_session_event":
        send({"jsonrpc": "2.0", "method": "session/event", "params": {"kind": "nothing"}})
    if MODE == "bad_diagnostics":
        send({"jsonrpc": "2.0", "method": "workspace/diagnostics", "params": {"files": 3}})
    if MODE == "close_stdin":
        os.close(0)
        err.write(b"fake: stdin closed\n")
        err.flush()
        while True:
            time.sleep(1)
    if MODE == "oversized":
        raw(b'{"jsonrpc":"2.0","method":"x","params":{"pad":"' + b"p" * 2000 + b'"}}\n')
    if MODE == "host_requests":
        send({"jsonrpc": "2.0", "id": "core:1", "method": "host/unknown", "params": {}})
        send({"jsonrpc": "2.0", "id": "core:2", "method": "host/consent.request",
              "params": {"sessionId": "S", "runId": 7, "action": "write", "reason": "edit"}})
        send({"jsonrpc": "2.0", "id": "core:3", "method": "host/credential.get", "params": {"providerId": "p"}})
    if MODE == "good_notifications":
        send({"jsonrpc": "2.0", "method": "session/event",
              "params": {"schemaVersion": 14, "workspaceId": "W", "sessionId": "S", "generation": 1, "sequence": 1,
                         "eventId": "E1", "timestamp": "2026-01-01T00:00:00Z", "type": "session.deleted",
                         "payload": {}}})
        for sequence in (1, 2, 3):
            send({"jsonrpc": "2.0", "method": "workspace/diagnostics",
                  "params": {"workspaceId": "W", "projectRoot": "/w", "sessionGeneration": 1, "sequence": sequence,
                             "checkGeneration": 1, "checkState": "recent", "files": [], "truncated": False,
                             "externalCount": 0, "serverId": "rust-analyzer"}})
        send({"jsonrpc": "2.0", "method": "something/else", "params": {}})
        err.write(b"fake: notifications sent\n")
        err.flush()
    if MODE == "stall":
        # Reads nothing more: the app's frames pile up in the pipe and then in its own queue.
        while True:
            time.sleep(1)
    if MODE == "bad_utf8":
        err.write(b"broken \xff\xfe text\n")
        err.flush()
        time.sleep(0.3)  # a read of its own for what follows
        err.write(b"fake: after\n")
        err.flush()
    if MODE == "stderr150":
        err.write(b"".join(b"line %d\n" % i for i in range(150)))
        err.flush()
    if MODE == "events300":
        for i in range(300):
            send({"jsonrpc": "2.0", "method": "agent/event",
                  "params": {"sessionId": "s1", "runId": "r1", "sequence": i + 1,
                             "timestamp": "2026-01-01T00:00:00Z",
                             "type": "nonsense" if i == 0 else "answerDelta", "delta": "x", "index": i}})


def main():
    if MODE == "ignore_term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for line in sys.stdin.buffer:
        message = json.loads(line)
        method = message.get("method")
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": message["id"], "result": initialize_result()})
        elif method == "initialized":
            after_handshake()
        elif method == "shutdown":
            if MODE != "silent_shutdown":
                send({"jsonrpc": "2.0", "id": message["id"], "result": None})
        elif method == "exit":
            pass
        elif method == "$/cancelRequest":
            err.write(("fake: cancel %s\n" % message["params"]["id"]).encode())
            err.flush()
        elif method == "chatty":
            # Much more standard error than a pipe holds, then the answer.
            line_bytes = b"x" * 200 + b"\n"
            for _ in range(40000):
                err.write(line_bytes)
            err.flush()
            send({"jsonrpc": "2.0", "id": message["id"], "result": {"echo": method}})
        elif method is None and "id" in message:
            # An answer to one of this core's own requests.
            err.write(("fake: answer %s\n" % json.dumps(message, sort_keys=True, separators=(",", ":"))).encode())
            err.flush()
        elif "id" in message and method is not None:
            if MODE == "no_answer":
                err.write(("fake: got %s\n" % message["id"]).encode())
                err.flush()
                continue
            send({"jsonrpc": "2.0", "id": message["id"], "result": {"echo": method}})
    # Standard input ended.
    if MODE == "ignore_term":
        while True:
            time.sleep(1)


main()
