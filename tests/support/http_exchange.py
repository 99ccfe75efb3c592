#!/usr/bin/env python3
"""Sends the bytes of standard input as one request to 127.0.0.1:PORT, over plain TCP
or TLS, and writes every byte of the answer to standard output.

usage: http_exchange.py PORT plain|tls

Plain connections half-close after the request, so a server waiting for more body
bytes sees the end at once. The server's certificate is self-signed, so it is not
verified; only TLS 1.2 and later are offered."""
import socket
import ssl
import sys


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2]
    request = sys.stdin.buffer.read()
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    if mode == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        conn = context.wrap_socket(raw, server_hostname="localhost")
    else:
        conn = raw
    conn.sendall(request)
    if mode != "tls":
        conn.shutdown(socket.SHUT_WR)
    answer = bytearray()
    while True:
        try:
            piece = conn.recv(65536)
        except (ssl.SSLEOFError, ConnectionResetError):
            break
        if not piece:
            break
        answer += piece
    conn.close()
    sys.stdout.buffer.write(answer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
