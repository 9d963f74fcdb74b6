#!/usr/bin/python3
"""A session bus that never answers, for the tests, listening on the unix socket PATH:

    silent_bus.py accept PATH READY        accepts every connection and answers nothing at all
    silent_bus.py authenticate PATH READY  completes the authentication, then answers nothing

Either creates READY once it listens.
"""
import os
import socket
import sys
import threading

GUID = b"0123456789abcdef0123456789abcdef"


def authenticate(connection):
    """Answers the client's authentication lines until it says BEGIN."""
    pending = b""
    while True:
        data = connection.recv(4096)
        if not data:
            return
        pending += data
        while b"\r\n" in pending:
            line, pending = pending.split(b"\r\n", 1)
            line = line.lstrip(b"\0")
            if line.startswith(b"AUTH ") and len(line.split()) > 2:
                connection.sendall(b"OK " + GUID + b"\r\n")
            elif line.startswith(b"AUTH"):
                connection.sendall(b"DATA\r\n")
            elif line.startswith(b"DATA"):
                connection.sendall(b"OK " + GUID + b"\r\n")
            elif line.startswith(b"NEGOTIATE_UNIX_FD"):
                connection.sendall(b"AGREE_UNIX_FD\r\n")
            elif line.startswith(b"BEGIN"):
                return


def serve(connection, mode):
    if mode == "authenticate":
        authenticate(connection)
    # From here on, whatever comes is read and never answered.
    while connection.recv(4096):
        pass


def main():
    mode, path, ready = sys.argv[1:4]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    open(ready, "w").close()
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, mode), daemon=True).start()


if __name__ == "__main__":
    main()
