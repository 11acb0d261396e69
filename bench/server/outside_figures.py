#!/usr/bin/env python3
"""Figures measured from outside, with the real programs on loopback.

  lockout   how long a newcomer waits for admission after 59 listeners that
            announced 65,535 ms buffers read one block and reset, and after
            100 wrong-password logins from 100 addresses (MaxConnections=64,
            5 listeners admitted and reading)
  restart   the longest silence a resuming client (Buffer 3 s) plays when its
            server is stopped with SIGTERM or SIGKILL and started again 0.2 s
            later, and the least audio it held meanwhile
  stalled   how long after a listener that read well stops reading the
            server logs its disconnect

Usage: bench/server/outside_figures.py [lockout|restart|stalled ...]
(the programs are taken from build/; all three without arguments).
"""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER = os.path.join(ROOT, "build/apps/BrivantaServer")
CLIENT = os.path.join(ROOT, "build/apps/BrivantaClient")
PASSWORD = "secret"


def scrambled(text):
    key = b"Brivanta"
    return "".join("%02X" % (b ^ key[i % 8]) for i, b in enumerate(text.encode()))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    def __init__(self, folder, port, extra=""):
        self.path = os.path.join(folder, "BrivantaServer.ini")
        with open(self.path, "w") as f:
            f.write("[setting]\nName=Figures\nDevice=Virtual tone\nPort=%d\nAuto=1\nDelay=0\n"
                    "MaxConnections=64\nPassword=%s\n%s[Codec]\nDriver=PCM\nTag=1\n"
                    "FormatIndex=0\n" % (port, scrambled(PASSWORD), extra))
        self.port = port
        self.lines = []
        self.start()

    def start(self):
        self.process = subprocess.Popen([SERVER, "--headless", "--config", self.path],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        threading.Thread(target=self._read, args=(self.process,), daemon=True).start()
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("the server does not listen")

    def _read(self, process):
        for line in process.stdout:
            self.lines.append((time.time(), line.rstrip("\n")))

    def line_time(self, text, after=0.0):
        for stamp, line in list(self.lines):
            if stamp >= after and text in line:
                return stamp
        return None

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        self.process.wait(10)


def exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def login(port, local, buffer_ms=3000, resume=0xFFFF, password=PASSWORD, timeout=5.0):
    """Logs in from `local`; the socket, or None when the server closed it."""
    sock = socket.socket()
    sock.settimeout(timeout)
    sock.bind((local, 0))
    sock.connect(("127.0.0.1", port))
    hello = exactly(sock, 12)
    if hello[11] != 0:
        sock.close()
        return None
    exactly(sock, 8)
    params = exactly(sock, 19)
    for _ in range(2):
        exactly(sock, exactly(sock, 1)[0])
    sock.sendall(b"Brivanta" + bytes([0x43, 2, 0, len(password)]) + password.encode() +
                 struct.pack("<HH", buffer_ms, resume))
    return sock


def read_block(sock):
    length, seq, kind = struct.unpack("<HHB", exactly(sock, 5))
    exactly(sock, length)
    return seq, kind


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def admission_wait(port, local):
    """Seconds until a newcomer receives its first music block (retrying)."""
    start = time.time()
    while time.time() - start < 120:
        try:
            sock = login(port, local)
            if sock is not None:
                seq, kind = read_block(sock)
                sock.close()
                if kind == 0:
                    return time.time() - start
        except (OSError, EOFError):
            pass
        time.sleep(0.05)
    return None


def lockout():
    with tempfile.TemporaryDirectory() as folder:
        server = Server(folder, free_port())
        stop = threading.Event()
        readers = []
        for i in range(5):
            sock = login(server.port, "127.0.0.%d" % (i + 2))

            def keep_reading(s=sock):
                try:
                    while not stop.is_set():
                        read_block(s)
                except (OSError, EOFError):
                    pass  # the server stopped
            thread = threading.Thread(target=keep_reading, daemon=True)
            thread.start()
            readers.append(sock)
        for i in range(59):
            sock = login(server.port, "127.0.1.%d" % (i + 1), buffer_ms=65535)
            read_block(sock)
            reset(sock)
        time.sleep(0.5)
        print("lockout: after 59 resets a newcomer waits %.2f s" %
              admission_wait(server.port, "127.0.2.1"))
        for i in range(100):
            sock = login(server.port, "127.0.3.%d" % (i + 1), password="wrong")
            if sock is not None:
                try:
                    while sock.recv(4096):
                        pass
                except OSError:
                    pass
                sock.close()
        print("lockout: after 100 wrong passwords a newcomer waits %.2f s" %
              admission_wait(server.port, "127.0.2.2"))
        stop.set()
        server.stop()


def longest_silence(path):
    with wave.open(path) as w:
        frames = w.readframes(w.getnframes())
    samples = struct.unpack("<%dh" % (len(frames) // 2), frames)
    longest = run = 0
    heard = False
    for i in range(0, len(samples) - 1, 2):
        if samples[i] or samples[i + 1]:
            longest = max(longest, run) if heard else 0
            heard, run = True, 0
        else:
            run += 1
    return longest / 44100.0


def restart():
    for sig in (signal.SIGTERM, signal.SIGKILL):
        restart_after(sig)


def restart_after(sig):
    with tempfile.TemporaryDirectory() as folder:
        port = free_port()
        server = Server(folder, port)
        config = os.path.join(folder, "BrivantaClient.ini")
        with open(config, "w") as f:
            f.write("[Setting]\nDevice=Virtual WAV output\nIP=127.0.0.1\nPort=%d\nPassword=%s\n"
                    "Buffer=3\nMode=1\n" % (port, scrambled(PASSWORD)))
        played = os.path.join(folder, "played.wav")
        env = dict(os.environ, BRIVANTA_WAV_OUT=played)
        client = subprocess.Popen([CLIENT, "--headless", "--config", config,
                                   "--status-interval", "50"], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, env=env)
        statuses = []

        def read_status():
            for line in client.stdout:
                if line.startswith("status "):
                    statuses.append((time.time(), json.loads(line[7:])))
        threading.Thread(target=read_status, daemon=True).start()
        time.sleep(8)
        stopped = time.time()
        server.stop(sig)
        time.sleep(0.2)
        server.start()
        time.sleep(10)
        client.send_signal(signal.SIGTERM)
        client.wait(10)
        server.stop()
        held = [s["buffered"] for t, s in statuses if t > stopped]
        print("restart (%s): longest silence played %.3f s, least held after it %.2f s" %
              (signal.Signals(sig).name, longest_silence(played), min(held)))


def stalled():
    with tempfile.TemporaryDirectory() as folder:
        server = Server(folder, free_port())
        sock = login(server.port, "127.0.0.9")
        until = time.time() + 5
        while time.time() < until:
            read_block(sock)
        stopped = time.time()
        deadline = stopped + 180
        while time.time() < deadline and server.line_time("Disconnect 127.0.0.9") is None:
            time.sleep(0.1)
        found = server.line_time("Disconnect 127.0.0.9")
        print("stalled: a peer that stopped reading was let go after %s" %
              ("%.1f s" % (found - stopped) if found else "more than 180 s"))
        sock.close()
        server.stop()


if __name__ == "__main__":
    checks = {"lockout": lockout, "restart": restart, "stalled": stalled}
    for name in sys.argv[1:] or list(checks):
        checks[name]()
