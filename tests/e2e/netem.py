#!/usr/bin/python3
"""Network conditions on loopback for the end-to-end tests and the benchmark.

  netem.py relay PORT TARGET_PORT [--delay MS] [--stall S] [--hold S] [--every N [--nth K]]
      forwards every connection on 127.0.0.1:PORT to 127.0.0.1:TARGET_PORT and back, each
      direction delayed by MS milliseconds (one way). Every Nth connection accepted, counted from
      the Kth (default: every one; a connection test makes two, over TCP the check's and then the
      daemon's, over TLS the daemon's and then the check's) also meets, at its first bytes
      towards the target:
      --stall S  both directions stop for S seconds ("inf": for good), as a server that hangs;
      --hold S   that one chunk and all behind it wait S seconds more, as a lost segment that
                 the sender's timer brings again.
  netem.py tls PORT CERT KEY OUT [1.2]
                                      TLS 1.3 server (1.2 when asked) that sends session tickets
                                      and, unasked, a record of its own; appends the lines it gets
                                      to OUT
  netem.py close PORT                 closes every connection it accepts, unread
  netem.py one PORT OUT               serves the first connection (lines to OUT), then accepts
                                      no other while it keeps listening

Each mode writes PORT's number to READY_FILE (the environment variable) once it listens, and
runs until SIGTERM. Every wait is bounded by the stall it was asked for.
"""
import heapq
import os
import signal
import socket
import ssl
import sys
import threading
import time


def listen(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    ready = os.environ.get("READY_FILE")
    if ready:
        with open(ready + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.rename(ready + ".tmp", ready)
    return server


def collect(conn, out, lock):
    """Reads conn to its end, appends every complete line to out."""
    pending = b""
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            pending += data
            *lines, pending = pending.split(b"\n")
            with lock, open(out, "ab") as f:
                for line in lines:
                    f.write(line + b"\n")
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


class Pipe:
    """One direction of a relayed connection: chunks leave at their due time, in order."""

    def __init__(self, source, sink, delay, gate):
        self.source, self.sink, self.delay, self.gate = source, sink, delay, gate
        self.queue = []
        self.order = 0
        self.cond = threading.Condition()
        self.hold_next = 0.0

    def reader(self, on_first=None):
        first = True
        while True:
            try:
                data = self.source.recv(65536)
            except OSError:
                data = b""
            if data and first and on_first:
                on_first(self)
            first = False
            with self.cond:
                due = time.monotonic() + self.delay + self.hold_next
                self.hold_next = 0.0
                # A held chunk keeps everything after it back, as TCP delivers in order.
                if self.queue:
                    due = max(due, max(item[0] for item in self.queue))
                heapq.heappush(self.queue, (due, self.order, data))
                self.order += 1
                self.cond.notify()
            if not data:
                return

    def writer(self):
        while True:
            with self.cond:
                while not self.queue:
                    self.cond.wait()
                due, _, data = self.queue[0]
                wait = due - time.monotonic()
                if wait > 0:
                    self.cond.wait(wait)
                    continue
                heapq.heappop(self.queue)
            self.gate.wait()
            try:
                if data:
                    self.sink.sendall(data)
                else:
                    self.sink.shutdown(socket.SHUT_WR)
                    return
            except OSError:
                return


class Gate:
    """Open unless a stall holds it shut until a time (or for good)."""

    def __init__(self):
        self.until = 0.0
        self.cond = threading.Condition()

    def shut_for(self, seconds):
        with self.cond:
            self.until = float("inf") if seconds == float("inf") else time.monotonic() + seconds

    def wait(self):
        with self.cond:
            while True:
                left = self.until - time.monotonic()
                if left <= 0:
                    return
                self.cond.wait(min(left, 0.05))


def relay(args):
    port, target = int(args[0]), int(args[1])
    options = dict(zip(args[2::2], args[3::2]))
    delay = float(options.get("--delay", "0")) / 1000
    stall = float(options.get("--stall", "0"))
    hold = float(options.get("--hold", "0"))
    every = int(options.get("--every", "1"))
    nth = int(options.get("--nth", str(every)))
    server = listen(port)
    number = 0
    while True:
        client, _ = server.accept()
        number += 1
        try:
            upstream = socket.create_connection(("127.0.0.1", target))
        except OSError:
            client.close()
            continue
        for s in (client, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        gate = Gate()
        up = Pipe(client, upstream, delay, gate)
        down = Pipe(upstream, client, delay, gate)
        on_first = None
        if number % every == nth % every and (stall or hold):

            def on_first(pipe, gate=gate):
                if stall:
                    gate.shut_for(stall)
                if hold:
                    pipe.hold_next = hold

        for target_fn, arg in ((up.reader, on_first), (up.writer, None), (down.reader, None),
                               (down.writer, None)):
            thread = threading.Thread(target=target_fn, args=(arg,) if arg else (), daemon=True)
            thread.start()


def tls_server(args):
    port, cert, key, out = int(args[0]), args[1], args[2], args[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if args[4:] == ["1.2"]:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(cert, key)
    context.num_tickets = 2
    lock = threading.Lock()
    server = listen(port)

    def serve(conn):
        try:
            tls = context.wrap_socket(conn, server_side=True)
            tls.sendall(b"welcome, nobody asked\n")
        except (OSError, ssl.SSLError):
            conn.close()
            return
        collect(tls, out, lock)

    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def closing_server(args):
    server = listen(int(args[0]))
    while True:
        conn, _ = server.accept()
        conn.close()


def one_connection_server(args):
    server = listen(int(args[0]))
    conn, _ = server.accept()
    collect(conn, args[1], threading.Lock())
    # Still listening: the kernel takes further connections into the backlog, nobody accepts.
    signal.pause()


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    modes = {"relay": relay, "tls": tls_server, "close": closing_server,
             "one": one_connection_server}
    if len(sys.argv) < 3 or sys.argv[1] not in modes:
        sys.stderr.write(__doc__)
        sys.exit(2)
    modes[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    main()
