"""A phone for the tests: derives the topics from a key, seals commands and opens replies the
way the phone page does, and talks to Kelo through a test relay (ntfy_relay.Relay)."""

import base64
import hashlib
import json
import os
import secrets
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

COMMAND_LABEL = b"kelo/cmd/v1"
REPLY_LABEL = b"kelo/reply/v1"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def topic(label, key):
    return "kelo-" + hashlib.sha256(label + key).hexdigest()[:24]


def seal(key, topic_name, plaintext, nonce=None):
    nonce = nonce if nonce is not None else os.urandom(12)
    return b64url(nonce + AESGCM(key).encrypt(nonce, plaintext, topic_name.encode()))


def open_sealed(key, topic_name, sealed):
    """The plaintext, or None when it does not open with this key for this topic."""
    data = unb64url(sealed)
    try:
        return AESGCM(key).decrypt(data[:12], data[12:], topic_name.encode())
    except Exception:  # noqa: BLE001 - any failure to open means "not for us"
        return None


class Phone:
    """One paired phone: a key (32 bytes) and the relay it sends through."""

    def __init__(self, relay, key=None):
        self.relay = relay
        self.key = key if key is not None else secrets.token_bytes(32)
        self.command_topic = topic(COMMAND_LABEL, self.key)
        self.reply_topic = topic(REPLY_LABEL, self.key)

    @property
    def key_text(self):
        return b64url(self.key)

    def command(self, cmd, args=None, n=None, t=None, extra=None):
        """A command object as the phone sends it."""
        body = {"n": n if n is not None else secrets.token_hex(8),
                "t": t if t is not None else int(time.time()),
                "cmd": cmd}
        if args is not None:
            body["args"] = args
        body.update(extra or {})
        return body

    def post_sealed(self, sealed):
        return self.relay.publish(self.command_topic, sealed)

    def send(self, cmd, args=None, **kwargs):
        """Seals and posts a command; returns (its id, the sealed text)."""
        body = self.command(cmd, args, **kwargs)
        sealed = seal(self.key, self.command_topic, json.dumps(body).encode())
        self.post_sealed(sealed)
        return body["n"], sealed

    def replies(self):
        """Every reply on the reply topic that opens, oldest first."""
        opened = []
        for message in self.relay.messages(self.reply_topic):
            plain = open_sealed(self.key, self.reply_topic, message["message"])
            if plain is not None:
                opened.append(json.loads(plain))
        return opened

    def reply_to(self, n, timeout=20.0):
        """The reply whose `re` is `n`, waiting up to `timeout` seconds; None when none came."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for reply in self.replies():
                if reply.get("re") == n:
                    return reply
            time.sleep(0.1)
        return None

    def ask(self, cmd, args=None, timeout=20.0, **kwargs):
        n, _ = self.send(cmd, args, **kwargs)
        return self.reply_to(n, timeout)
