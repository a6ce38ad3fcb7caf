#!/usr/bin/env python3
"""Clients of the settings page, timed: webui_load.py PORT ROUNDS. Prints, in ms, a full page
load on one kept-alive connection (the page, its style and script, the settings and the status),
5 status requests on one kept-alive connection, and 50 clients asking for the status at once
(each on a fresh connection, all opened together), with the SYNs the kernel dropped meanwhile."""
import http.client
import multiprocessing
import selectors
import socket
import statistics
import sys
import time

PORT = int(sys.argv[1])
ROUNDS = int(sys.argv[2])
PAGE = ['/', '/style.css', '/app.js', '/api/settings', '/api/status']
CLIENTS = 50
PROCESSES = 10


def ms(start):
    return (time.perf_counter() - start) * 1000


def on_one_connection(paths):
    connection = http.client.HTTPConnection('127.0.0.1', PORT, timeout=30)
    start = time.perf_counter()
    for path in paths:
        connection.request('GET', path)
        response = connection.getresponse()
        response.read()
        if response.status != 200:
            raise SystemExit(f'{path}: {response.status}')
    taken = ms(start)
    connection.close()
    return taken


def listen_drops():
    """TcpExt ListenDrops of this network namespace: SYNs and handshakes a listener dropped (its
    overflows among them)."""
    with open('/proc/net/netstat') as netstat:
        lines = [line.split() for line in netstat if line.startswith('TcpExt:')]
    fields = dict(zip(lines[0][1:], (int(value) for value in lines[1][1:])))
    return fields['ListenDrops']


def burst(count, barrier, results):
    """count connections opened together (non-blocking connects, microseconds apart), each asking
    for the status once: the time from its connect to the end of its answer."""
    barrier.wait()
    selector = selectors.DefaultSelector()
    request = f'GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n\r\n'
    started = {}
    for _ in range(count):
        client = socket.socket()
        client.setblocking(False)
        started[client] = time.perf_counter()
        client.connect_ex(('127.0.0.1', PORT))
        selector.register(client, selectors.EVENT_WRITE)
    times = []
    deadline = time.perf_counter() + 30
    while started and time.perf_counter() < deadline:
        for key, events in selector.select(timeout=1):
            client = key.fileobj
            if events & selectors.EVENT_WRITE:
                if client.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    raise SystemExit('a client could not connect')
                client.send(request.encode())
                selector.modify(client, selectors.EVENT_READ)
            elif not client.recv(65536):
                times.append(ms(started.pop(client)))
                selector.unregister(client)
                client.close()
    if started:
        raise SystemExit(f'{len(started)} clients had no answer within 30 s')
    results.put(times)


def at_once():
    """CLIENTS clients in PROCESSES processes released together, so that their SYNs come on
    several cores at once, as those of browsers do."""
    barrier = multiprocessing.Barrier(PROCESSES)
    results = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=burst, args=(CLIENTS // PROCESSES, barrier, results))
               for _ in range(PROCESSES)]
    for worker in workers:
        worker.start()
    times = []
    for _ in workers:
        times += results.get(timeout=60)
    for worker in workers:
        worker.join()
    return times


def summary(name, samples):
    samples = sorted(samples)
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    print(f'{name:<44} median {statistics.median(samples):8.2f}  p99 {p99:8.2f}  '
          f'max {samples[-1]:8.2f}  (n={len(samples)})')


summary('full page load, one connection (ms)', [on_one_connection(PAGE) for _ in range(ROUNDS)])
summary('5 x /api/status, one connection (ms)',
        [on_one_connection(['/api/status'] * 5) for _ in range(ROUNDS)])
dropped = listen_drops()
together = []
for _ in range(ROUNDS):
    together += at_once()
summary(f'{CLIENTS} clients at once, each /api/status (ms)', together)
print(f'{"dropped by the listener (TcpExt ListenDrops)":<44} {listen_drops() - dropped}')
