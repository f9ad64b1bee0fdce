#!/usr/bin/env python3
"""A loopback relay in front of a TLS server that breaks one of its records.

    tls_relay.py TARGET_PORT MODE

It listens on a loopback port chosen at start, prints "PORT <n>" as its first
line and relays each connection to TARGET_PORT on 127.0.0.1, the client's
bytes as they come and the server's record by record (a record is a 5-byte
header and the length it gives). After the server's Finished (the first
handshake record that follows its ChangeCipherSpec), MODE decides what
becomes of the server's first application-data record:
  half-record  the first half of it is sent, then both connections close.
Everything else passes unchanged.
"""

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


def server_to_client(server, client, mode):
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
            if finished and kind == APPLICATION_DATA and mode == "half-record":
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


def serve(client, target, mode):
    try:
        server = socket.create_connection(("127.0.0.1", target))
    except OSError:
        client.close()
        return
    threading.Thread(target=client_to_server, args=(client, server), daemon=True).start()
    server_to_client(server, client, mode)


def main():
    target = int(sys.argv[1])
    mode = sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, target, mode), daemon=True).start()


if __name__ == "__main__":
    main()
