#!/usr/bin/python3
# Misbehaving HTTP servers for the player tests, on 127.0.0.1 only. Each ends
# by itself after <seconds>, so a test that dies never leaves it running.
#
# usage: http_server.py <port> <seconds> silent
#          accepts connections and never answers; prints "accepted" for each
#        http_server.py <port> <seconds> stall <file> <bytes>
#          answers every request with the whole file's length but sends only
#          its first <bytes>, then holds the connection open; prints
#          "stalled" once it has done so
#        http_server.py <port> <seconds> sequence <file>...
#          answers request k with the k-th file (the last one again after
#          the end) in chunks of unstated total length, as a live stream
#          is served, closing the connection at its end
import socket
import sys
import threading
import time


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return False
        data += chunk
    return True


def hold(conn, seconds):
    time.sleep(seconds)
    conn.close()


def main():
    if len(sys.argv) < 4:
        sys.stderr.write("usage: http_server.py <port> <seconds> silent|stall|sequence ...\n")
        return 2
    port = int(sys.argv[1])
    seconds = max(1, int(sys.argv[2]))
    mode = sys.argv[3]
    args = sys.argv[4:]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    end = time.monotonic() + seconds
    threading.Thread(target=lambda: (time.sleep(seconds), listener.close()), daemon=True).start()
    served = 0
    print("http_server: %s on 127.0.0.1:%d" % (mode, port), flush=True)
    while time.monotonic() < end:
        try:
            conn, _ = listener.accept()
        except OSError:
            break
        remaining = max(0.0, end - time.monotonic())
        if mode == "silent":
            print("accepted", flush=True)
            threading.Thread(target=hold, args=(conn, remaining), daemon=True).start()
            continue
        if not read_request(conn):
            conn.close()
            continue
        if mode == "stall":
            with open(args[0], "rb") as f:
                body = f.read()
            sent = min(int(args[1]), len(body))
            head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % len(body)
            conn.sendall(head.encode() + body[:sent])
            print("stalled after %d of %d bytes" % (sent, len(body)), flush=True)
            threading.Thread(target=hold, args=(conn, remaining), daemon=True).start()
        elif mode == "sequence":
            path = args[min(served, len(args) - 1)]
            with open(path, "rb") as f:
                body = f.read()
            head = ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            try:
                conn.sendall(head.encode())
                for at in range(0, len(body), 65536):
                    chunk = body[at:at + 65536]
                    conn.sendall(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                conn.sendall(b"0\r\n\r\n")
            except OSError:
                pass
            print("served %s" % path, flush=True)
            conn.close()
        served += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
