#!/usr/bin/env python3
"""Clients of the settings page, timed: webui_load.py PORT ROUNDS. Prints, in ms, a full page
load on one kept-alive connection (the page, its style and script, the settings and the status),
5 status requests on one kept-alive connection, and 50 clients asking for the status at once
(each on a fresh connection), with the SYNs the kernel dropped meanwhile."""
import http.client
import statistics
import sys
import threading
import time

PORT = int(sys.argv[1])
ROUNDS = int(sys.argv[2])
PAGE = ['/', '/style.css', '/app.js', '/api/settings', '/api/status']
CLIENTS = 50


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
    """TcpExt ListenOverflows + ListenDrops of this network namespace."""
    with open('/proc/net/netstat') as netstat:
        lines = [line.split() for line in netstat if line.startswith('TcpExt:')]
    fields = dict(zip(lines[0][1:], (int(value) for value in lines[1][1:])))
    return fields['ListenOverflows'] + fields['ListenDrops']


def at_once():
    times = [None] * CLIENTS
    ready = threading.Barrier(CLIENTS)

    def client(index):
        ready.wait()
        start = time.perf_counter()
        connection = http.client.HTTPConnection('127.0.0.1', PORT, timeout=30)
        connection.request('GET', '/api/status', headers={'Connection': 'close'})
        connection.getresponse().read()
        times[index] = ms(start)
        connection.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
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
print(f'{"SYNs dropped (ListenOverflows + ListenDrops)":<44} {listen_drops() - dropped}')
