#!/usr/bin/python3
"""A loopback push relay that speaks the parts of ntfy's HTTP interface Kelo uses.

Subscribing: GET /<topic>/json[?since=<id>|all|<unix seconds>] answers
`application/x-ndjson` and streams one JSON object per line: an `open` event, the cached
messages after `since`, then every message published while the stream lasts, with keep-alive
events in between. Like a real ntfy server, `open` and keep-alive events carry random ids that
are never stored, and a `since` naming an id the relay does not know sends every cached message
again.

Publishing: POST or PUT /<topic> with the message as the body; `Cache: no` keeps it out of the
cache. The answer is the stored message as JSON.

Test controls (not part of ntfy):
  POST /_relay/fail?mode=500|html|close|long&count=N
                                                   the next N subscriptions answer HTTP 500, an
                                                   HTML sign-in page, close right after `open`, or
                                                   send a line of 2 MiB after `open` and close
  GET  /_relay/log                                 every request so far: method, path, query,
                                                   headers, and when it came (monotonic seconds)
  GET  /_relay/messages?topic=T                    the cached messages of T
  POST /_relay/clear                               forget the log and the failures

Run `ntfy_relay.py --port 0` to serve on a free loopback port: the first line of standard
output is the port. Or use `Relay` from Python: `with Relay() as relay: relay.url ...`.
"""

import argparse
import json
import secrets
import string
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

ID_ALPHABET = string.ascii_letters + string.digits
SIGN_IN_PAGE = b"<!DOCTYPE html><html><body><h1>Sign in to the Wi-Fi</h1></body></html>"
# Longer than any line a relay client has reason to keep.
LONG_LINE_BYTES = 2 << 20


def random_id():
    return "".join(secrets.choice(ID_ALPHABET) for _ in range(12))


class RelayState:
    """The topics' caches, the live subscribers, the request log and the planned failures."""

    def __init__(self, stream_seconds, keepalive_seconds):
        self.lock = threading.Condition()
        self.cache = {}  # topic -> list of message dicts, oldest first
        self.log = []
        self.failures = []  # modes for the next subscriptions, in order
        self.opened = []  # the topic of each subscription that got its `open` event, in order
        self.stream_seconds = stream_seconds
        self.keepalive_seconds = keepalive_seconds
        self.closed = False

    def publish(self, topic, body, cache):
        message = {
            "id": random_id(),
            "time": int(time.time()),
            "event": "message",
            "topic": topic,
            "message": body,
        }
        with self.lock:
            # Live subscribers see every message; the cache only those that asked to be kept.
            self.cache.setdefault(topic, []).append(dict(message, cached=cache))
            self.lock.notify_all()
        return message

    def messages_after(self, topic, since):
        """The cached messages after `since`, as a real relay chooses them."""
        messages = [m for m in self.cache.get(topic, []) if m["cached"]]
        if since is None:
            return []
        if since == "all":
            return messages
        if since.isdigit() and len(since) >= 9:
            return [m for m in messages if m["time"] >= int(since)]
        for index, message in enumerate(messages):
            if message["id"] == since:
                return messages[index + 1:]
        return messages

    def next_failure(self):
        with self.lock:
            return self.failures.pop(0) if self.failures else None


class Handler(BaseHTTPRequestHandler):
    # Streams end when the connection closes, as with HTTP/1.0.
    protocol_version = "HTTP/1.0"
    server_version = "ntfy-test-relay"

    def log_message(self, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def record(self):
        url = urlsplit(self.path)
        with self.state.lock:
            self.state.log.append({
                "method": self.command,
                "path": url.path,
                "query": url.query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "at": time.monotonic(),
            })
        return url

    def send_json(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.cors()
        self.end_headers()
        self.wfile.write(body)

    def cors(self):
        self.send_header("Access-Control-Allow-Origin", "*")

    def do_OPTIONS(self):
        self.record()
        self.send_response(204)
        self.cors()
        self.send_header("Access-Control-Allow-Methods", "GET, POST, PUT")
        self.send_header("Access-Control-Allow-Headers", "*")
        self.end_headers()

    def do_GET(self):
        url = self.record()
        query = parse_qs(url.query)
        if url.path == "/_relay/log":
            with self.state.lock:
                return self.send_json(200, list(self.state.log))
        if url.path == "/_relay/messages":
            topic = query.get("topic", [""])[0]
            with self.state.lock:
                return self.send_json(200, list(self.state.cache.get(topic, [])))
        parts = url.path.strip("/").split("/")
        if len(parts) == 2 and parts[1] == "json" and parts[0]:
            return self.subscribe(parts[0], query.get("since", [None])[0])
        self.send_json(404, {"error": "not found"})

    def do_POST(self):
        url = self.record()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        if url.path == "/_relay/fail":
            query = parse_qs(url.query)
            mode = query.get("mode", ["500"])[0]
            count = int(query.get("count", ["1"])[0])
            with self.state.lock:
                self.state.failures.extend([mode] * count)
            return self.send_json(200, {"ok": True})
        if url.path == "/_relay/clear":
            with self.state.lock:
                self.state.log.clear()
                self.state.failures.clear()
            return self.send_json(200, {"ok": True})
        topic = url.path.strip("/")
        if not topic or "/" in topic:
            return self.send_json(404, {"error": "not found"})
        cache = (self.headers.get("Cache") or "yes").lower() != "no"
        self.send_json(200, self.state.publish(topic, body, cache))

    do_PUT = do_POST

    def subscribe(self, topic, since):
        failure = self.state.next_failure()
        if failure == "500":
            return self.send_json(500, {"error": "internal server error"})
        if failure == "html":
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(SIGN_IN_PAGE)))
            self.end_headers()
            self.wfile.write(SIGN_IN_PAGE)
            return None
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson; charset=utf-8")
        self.cors()
        self.end_headers()
        try:
            self.stream(topic, since, close_early=failure in ("close", "long"),
                        long_line=failure == "long")
        except (BrokenPipeError, ConnectionResetError):
            pass
        return None

    def stream(self, topic, since, close_early, long_line=False):
        def send(event):
            self.wfile.write((json.dumps(event) + "\n").encode())
            self.wfile.flush()

        state = self.state
        # The subscription starts when the backlog is chosen: every message published after it
        # reaches this stream.
        with state.lock:
            backlog = state.messages_after(topic, since)
            sent = len(state.cache.get(topic, []))
        send({"id": random_id(), "time": int(time.time()), "event": "open", "topic": topic})
        with state.lock:
            state.opened.append(topic)
            state.lock.notify_all()
        if long_line:
            self.wfile.write(b'{"event":"message","message":"' + b"A" * LONG_LINE_BYTES + b'"}\n')
            self.wfile.flush()
        if close_early:
            return
        for message in backlog:
            send(public(message))
        end = time.monotonic() + state.stream_seconds
        next_keepalive = time.monotonic() + state.keepalive_seconds
        while time.monotonic() < end and not state.closed:
            with state.lock:
                state.lock.wait(timeout=0.2)
                fresh = state.cache.get(topic, [])[sent:]
                sent += len(fresh)
            for message in fresh:
                send(public(message))
            if time.monotonic() >= next_keepalive:
                send({"id": random_id(), "time": int(time.time()), "event": "keepalive",
                      "topic": topic})
                next_keepalive = time.monotonic() + state.keepalive_seconds


def public(message):
    return {k: v for k, v in message.items() if k != "cached"}


class Relay:
    """The relay on a free loopback port, served from a background thread."""

    def __init__(self, stream_seconds=30.0, keepalive_seconds=5.0):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.state = RelayState(stream_seconds, keepalive_seconds)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def port(self):
        return self.server.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def state(self):
        return self.server.state

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.state.closed = True
        with self.state.lock:
            self.state.lock.notify_all()
        self.server.shutdown()
        self.server.server_close()

    # Helpers for tests that use the relay in-process.
    def publish(self, topic, body, cache=True):
        return self.state.publish(topic, body, cache)

    def fail_next(self, mode, count=1):
        with self.state.lock:
            self.state.failures.extend([mode] * count)

    def requests(self):
        with self.state.lock:
            return list(self.state.log)

    def opened(self, topic):
        '''How many subscriptions to `topic` have been opened: a message published after that
        reaches each of them.'''
        with self.state.lock:
            return self.state.opened.count(topic)

    def messages(self, topic):
        with self.state.lock:
            return [public(m) for m in self.state.cache.get(topic, [])]

    def wait_for_messages(self, topic, count, timeout=20.0):
        """The first `count` messages of `topic`, waiting up to `timeout` seconds for them."""
        end = time.monotonic() + timeout
        with self.state.lock:
            while len(self.state.cache.get(topic, [])) < count:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.state.lock.wait(timeout=left)
            return [public(m) for m in self.state.cache.get(topic, [])][:count]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--stream-seconds", type=float, default=30.0,
                        help="how long a subscription stays open")
    parser.add_argument("--keepalive-seconds", type=float, default=5.0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = RelayState(args.stream_seconds, args.keepalive_seconds)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
