#!/usr/bin/env python3
"""A loopback relay in front of a TLS server that breaks one of its records.

    tls_relay.py TARGET_PORT MODE [LOG METHOD PATH]

It listens on a loopback port chosen at start, prints "PORT <n>" as its first
line and relays each connection to TARGET_PORT on 127.0.0.1, the client's
bytes as they come and the server's record by record (a record is a 5-byte
header and the length it gives). After the server's Finished (the first
handshake record that follows its ChangeCipherSpec), MODE decides what
becomes of the server's application-data records:
  half-record  the first half of the first one is sent, then both
               connections close;
  drop-reply   none of the reply to a request that the server logged (in the
               request log LOG of the bundled server, which logs each request
               before it answers) with METHOD and a path that starts with PATH
               is sent: both connections close as its first record comes, as
               a proxy that drops the connection once the request went on;
  half-reply   the same, with the first half of that record sent before.
Everything else passes unchanged.
"""

import json
import socket
import sys
import threading

CHANGE_CIPHER_SPEC = 20
HANDSHAKE = 22
APPLICATION_DATA = 23
HEADER = 5


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            return None
        data += piece
    return data


def end_both(client, server):
    """Ends both connections, so that the other direction stops too."""
    for sock in (client, server):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def client_to_server(client, server):
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            server.sendall(data)
    except OSError:
        pass
    end_both(client, server)


class ReplyRule:
    """Which replies drop-reply and half-reply break: the reply to each request of METHOD to a path under PATH."""

    def __init__(self, log, method, path):
        self.log = log
        self.method = method
        self.path = path
        self.lock = threading.Lock()
        # The requests of the log up to the last one whose reply was broken.
        self.broken = 0

    def answers_match(self):
        """Whether the server is answering a request of the rule's whose reply was not broken yet."""
        try:
            with open(self.log, encoding="utf-8") as log:
                requests = [json.loads(line) for line in log if line.strip()]
        except (OSError, ValueError):
            return False
        requests = [r for r in requests if r.get("path") != "/test/control"]
        with self.lock:
            if len(requests) <= self.broken:
                return False
            last = requests[-1]
            if last.get("method") != self.method or not last.get("path", "").startswith(self.path):
                return False
            self.broken = len(requests)
            return True


def breaks(mode, rule):
    """Whether an application-data record of the server's is to be broken."""
    if mode == "half-record":
        return True
    return mode in ("drop-reply", "half-reply") and rule.answers_match()


def server_to_client(server, client, mode, rule):
    cipher_changed = False
    finished = False
    try:
        while True:
            header = read_exactly(server, HEADER)
            if header is None:
                break
            body = read_exactly(server, int.from_bytes(header[3:5], "big"))
            if body is None:
                break
            record = header + body
            kind = header[0]
            if finished and kind == APPLICATION_DATA and breaks(mode, rule):
                if mode != "drop-reply":
                    client.sendall(record[:len(record) // 2])
                break
            client.sendall(record)
            if kind == CHANGE_CIPHER_SPEC:
                cipher_changed = True
            elif kind == HANDSHAKE and cipher_changed:
                finished = True
    except OSError:
        pass
    end_both(client, server)
    client.close()
    server.close()


def serve(client, target, mode, rule):
    try:
        server = socket.create_connection(("127.0.0.1", target))
    except OSError:
        client.close()
        return
    threading.Thread(target=client_to_server, args=(client, server), daemon=True).start()
    server_to_client(server, client, mode, rule)


def main():
    target = int(sys.argv[1])
    mode = sys.argv[2]
    rule = ReplyRule(*sys.argv[3:6]) if len(sys.argv) >= 6 else None
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, target, mode, rule), daemon=True).start()


if __name__ == "__main__":
    main()
