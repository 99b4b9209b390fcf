#!/usr/bin/env python3
"""Plays the camera's side of the raw TCP protocol for the tests.

Listens on 127.0.0.1:PORT and sends an H.264 Annex-B stream, cut into access
units at its access-unit delimiters (the delimiters themselves are not sent),
as messages: a 16-byte big-endian header (magic 0x12345678, 16-bit key flag,
16-bit reserved, signed 32-bit pts in microseconds, 32-bit length) and the
unit's bytes. Every connection starts at the first unit; pts continue over
connections (frame counter x 1e6 / fps, plus --start-pts, wrapped to 32 bits).

A fault, applied on the first connection only, after --at messages:
  none        nothing
  onebyte     every byte of the connection is written on its own
  badmagic    a header whose magic is wrong, then silence until the peer closes
  hugelength  a header announcing 0xFFFFFFF0 bytes, then silence
  closemid    half of a message, then the connection is closed
  zero        a message of 0 bytes, then the stream goes on
  toolarge    a message of --size bytes (meant to be above the reader's cap), then the stream goes on
  oversizeframe  the unit due is sent padded with zero bytes to --size bytes (a real frame above the
              reader's cap), then the stream goes on
  big         a message of --size random bytes, then the stream goes on
  stall       --pause seconds of silence, then the stream goes on (if the peer is still there)
  restart     the connection and the listening socket close for --pause seconds, then serving resumes

--dump FILE gets one line per message a reader should take:
  <connection> <pts> <key> <length> <md5>
and a line "fault <connection> <kind>" where the fault was placed.
--ready FILE is written once the socket listens.
"""
import argparse
import hashlib
import os
import random
import socket
import struct
import sys
import time

MAGIC = 0x12345678


def split_units(data):
    """Access units of an Annex-B stream cut at AUD NAL units (type 9)."""
    starts = []
    i = 0
    n = len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    nals = []
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else n
        # A 4-byte start code leaves its leading zero on the previous unit.
        while end > s and data[end - 1] == 0 and k + 1 < len(starts):
            end -= 1
        nals.append(data[s:end])
    units = []
    current = []
    for nal in nals:
        if not nal:
            continue
        if nal[0] & 0x1F == 9:
            if current:
                units.append(current)
            current = []
            continue
        current.append(nal)
    if current:
        units.append(current)
    out = []
    for unit in units:
        payload = b"".join(b"\x00\x00\x00\x01" + nal for nal in unit)
        key = any(nal[0] & 0x1F == 5 for nal in unit)
        out.append((payload, key))
    return out


def header(key, pts, length, magic=MAGIC):
    return struct.pack(">IHHiI", magic, 1 if key else 0, 0, pts, length)


class Sender:
    def __init__(self, args, units):
        self.args = args
        self.units = units
        self.frame = 0
        self.next_send = time.monotonic()
        self.dump = open(args.dump, "w") if args.dump else None
        self.listener = None
        # Made before any connection, so the fault costs no time mid-stream.
        pattern = bytes(random.Random(7).randrange(256) for _ in range(4093))
        self.blob = (pattern * (args.size // len(pattern) + 1))[: args.size]

    def pts(self):
        value = self.args.start_pts + self.frame * 1000000 // self.args.fps
        value &= 0xFFFFFFFF
        return value - (1 << 32) if value >= (1 << 31) else value

    def record(self, line):
        if self.dump:
            self.dump.write(line + "\n")
            self.dump.flush()

    def listen(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.args.port))
        self.listener.listen(8)

    def send(self, conn, data, onebyte):
        if onebyte:
            for b in data:
                conn.sendall(bytes([b]))
        else:
            conn.sendall(data)

    def message(self, conn, index, payload, key, onebyte=False):
        pts = self.pts()
        self.send(conn, header(key, pts, len(payload)) + payload, onebyte)
        self.record("%d %d %d %d %s" % (index, pts, 1 if key else 0, len(payload), hashlib.md5(payload).hexdigest()))
        self.frame += 1
        if self.args.rate_fps > 0:
            # Paced on deadlines, as a camera's encoder delivers.
            self.next_send = max(self.next_send + 1.0 / self.args.rate_fps, time.monotonic() - 1.0)
            delay = self.next_send - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    @staticmethod
    def peer_gone(conn):
        """True when the peer has already closed the connection."""
        conn.setblocking(False)
        try:
            return conn.recv(1, socket.MSG_PEEK) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True
        finally:
            conn.setblocking(True)

    def wait_peer_close(self, conn, limit):
        conn.settimeout(limit)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass

    def serve(self, conn, index):
        """Returns False when the sender should stop accepting."""
        fault = self.args.fault if index == 0 else "none"
        onebyte = fault == "onebyte"
        rounds = self.args.loops
        sent = 0
        for r in range(rounds):
            for payload, key in self.units:
                if sent == self.args.at and fault not in ("none", "onebyte"):
                    self.record("fault %d %s" % (index, fault))
                    if fault == "badmagic":
                        conn.sendall(header(key, self.pts(), len(payload), magic=0x12345600) + payload)
                        self.wait_peer_close(conn, 30)
                        return True
                    if fault == "hugelength":
                        conn.sendall(header(key, self.pts(), 0xFFFFFFF0))
                        self.wait_peer_close(conn, 30)
                        return True
                    if fault == "closemid":
                        data = header(key, self.pts(), len(payload)) + payload
                        conn.sendall(data[: len(data) // 2])
                        conn.close()
                        return True
                    if fault == "zero":
                        conn.sendall(header(False, self.pts(), 0))
                    if fault in ("toolarge", "big"):
                        blob = self.blob
                        if fault == "big":
                            self.message(conn, index, blob, False)
                        else:
                            conn.sendall(header(False, self.pts(), len(blob)) + blob)
                    if fault == "oversizeframe":
                        # Zero bytes after the last NAL unit are trailing_zero_8bits: the frame decodes as before.
                        padded = payload + bytes(max(self.args.size - len(payload), 0))
                        conn.sendall(header(key, self.pts(), len(padded)) + padded)
                        self.frame += 1
                        sent += 1
                        continue
                    if fault == "stall":
                        time.sleep(self.args.pause)
                        if self.peer_gone(conn):
                            return True
                    if fault == "restart":
                        conn.close()
                        self.listener.close()
                        time.sleep(self.args.pause)
                        self.listen()
                        return True
                self.message(conn, index, payload, key, onebyte)
                sent += 1
        # The whole stream went out: stay connected until the reader leaves.
        self.wait_peer_close(conn, self.args.hold)
        return self.args.serve_again

    def run(self):
        self.listen()
        if self.args.ready:
            with open(self.args.ready + ".tmp", "w") as f:
                f.write("ready\n")
            os.rename(self.args.ready + ".tmp", self.args.ready)
        index = 0
        while True:
            conn, _ = self.listener.accept()
            if self.peer_gone(conn):
                # A connection the reader gave up while it waited in the backlog.
                conn.close()
                continue
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                again = self.serve(conn, index)
            except (BrokenPipeError, ConnectionResetError):
                again = True
            try:
                conn.close()
            except OSError:
                pass
            index += 1
            if not again:
                return


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--stream", required=True)
    p.add_argument("--fault", default="none")
    p.add_argument("--at", type=int, default=5)
    p.add_argument("--size", type=int, default=0)
    p.add_argument("--pause", type=float, default=2.0)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--rate-fps", type=float, default=0, help="messages per second, 0: as fast as possible")
    p.add_argument("--start-pts", type=int, default=0)
    p.add_argument("--loops", type=int, default=1)
    p.add_argument("--hold", type=float, default=120)
    p.add_argument("--serve-again", action="store_true", help="accept another connection after the stream")
    p.add_argument("--dump")
    p.add_argument("--ready")
    args = p.parse_args()
    with open(args.stream, "rb") as f:
        units = split_units(f.read())
    if not units:
        print("no access units in", args.stream, file=sys.stderr)
        return 2
    Sender(args, units).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
