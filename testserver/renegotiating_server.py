#!/usr/bin/env python3
"""An HTTPS server that asks for a new handshake in the middle of a reply.

    renegotiating_server.py CERT KEY SCHEMA_FILE LISTING MODE

It runs the openssl tool's TLS 1.2 server, which sends a HelloRequest when
its input holds the command line "r", with a loopback relay in front of it;
it prints "PORT <n>" (the relay's port) as its first line and serves one
connection. The first request is answered with SCHEMA_FILE: the headers and
the first half of the body, then the HelloRequest, then (MODE "complete")
the rest of the body once the tool has sent it, or (MODE "abandon") nothing:
the tool ends the connection. Each later request is answered with the text
LISTING.

The relay is how the order is kept: the tool reads its input in pieces as
they come, so the command goes in only after the relay has seen the first
half leave as a record of its own.
"""

import signal
import socket
import subprocess
import sys
import threading

APPLICATION_DATA = 23


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class Relay:
    def __init__(self, client, server):
        self.records = 0
        self.changed = threading.Condition()
        self.client = client
        self.server = server

    def upstream(self):
        try:
            while True:
                data = self.client.recv(65536)
                if not data:
                    break
                self.server.sendall(data)
        except OSError:
            pass
        self.end()

    def downstream(self):
        """The server's bytes, record by record, counting application data."""
        try:
            while True:
                header = self.read(5)
                if header is None:
                    break
                body = self.read(int.from_bytes(header[3:5], "big"))
                if body is None:
                    break
                self.client.sendall(header + body)
                if header[0] == APPLICATION_DATA:
                    with self.changed:
                        self.records += 1
                        self.changed.notify_all()
        except OSError:
            pass
        self.end()

    def read(self, count):
        data = b""
        while len(data) < count:
            piece = self.server.recv(count - len(data))
            if not piece:
                return None
            data += piece
        return data

    def wait_for_records(self, count):
        with self.changed:
            while self.records < count:
                self.changed.wait()

    def end(self):
        for sock in (self.client, self.server):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def read_request(tool):
    """The next request the tool received (it prints what it reads), or None at its end."""
    started = False
    while True:
        line = tool.stdout.readline()
        if not line:
            return None
        if line.startswith((b"GET ", b"POST ", b"PUT ", b"PATCH ", b"DELETE ")):
            started = True
        elif started and line in (b"\r\n", b"\n"):
            return True


def wait_for_line(tool, prefix):
    while True:
        line = tool.stdout.readline()
        if not line or line.startswith(prefix):
            return


def send(tool, data):
    tool.stdin.write(data)
    tool.stdin.flush()


def head(length):
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % length


def main():
    cert, key, schema_file, listing, mode = sys.argv[1:6]
    with open(schema_file, "rb") as source:
        schema = source.read()
    listing = listing.encode("utf-8")
    inner = free_port()
    tool = subprocess.Popen(["openssl", "s_server", "-tls1_2", "-accept", "127.0.0.1:%d" % inner, "-naccept", "1",
                             "-cert", cert, "-key", key], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    # Ended, it takes the tool along.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        wait_for_line(tool, b"ACCEPT")
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        print("PORT %d" % listener.getsockname()[1], flush=True)
        client, _ = listener.accept()
        relay = Relay(client, socket.create_connection(("127.0.0.1", inner)))
        threading.Thread(target=relay.upstream, daemon=True).start()
        threading.Thread(target=relay.downstream, daemon=True).start()

        if read_request(tool) is None:
            return
        half = len(schema) // 2
        send(tool, head(len(schema)) + schema[:half])
        relay.wait_for_records(1)
        send(tool, b"r\n")
        wait_for_line(tool, b"SSL_do_handshake")
        if mode == "abandon":
            send(tool, b"Q\n")
            tool.wait()
            return
        send(tool, schema[half:])
        while read_request(tool) is not None:
            send(tool, head(len(listing)) + listing)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()


if __name__ == "__main__":
    main()
