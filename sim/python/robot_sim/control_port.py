"""Client of the simulated controller's line-based control port (see sim/README.md)."""
import re
import socket
import time

_ESCAPES = {"\\\\": "\\", "\\n": "\n", "\\r": "\r", "\\t": "\t"}


def unescape(text):
    """Undoes the escaping of a list line: \\\\, \\n, \\r, \\t and \\xHH."""
    return re.sub(r"\\(x[0-9a-f]{2}|.)",
                  lambda m: chr(int(m.group(1)[1:], 16)) if len(m.group(1)) == 3 else _ESCAPES[m.group(0)], text)


class ControlPort:
    """One connection to `--control-port`; connecting is retried until the simulator listens."""

    def __init__(self, address, port, timeout=30.0):
        deadline = time.time() + timeout
        while True:
            try:
                self._sock = socket.create_connection((address, port), timeout=5)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        self._file = self._sock.makefile("r")

    def command(self, line):
        """Sends one command; returns the text after "OK". Raises AssertionError on any other answer."""
        self._sock.sendall((line + "\n").encode())
        answer = self._file.readline().strip()
        if not answer.startswith("OK"):
            raise AssertionError("%s -> %s" % (line, answer))
        return answer[3:]

    def lines(self, line):
        """Sends a list command (e.g. "globals", "dashboard_raw"); returns its lines, unescaped."""
        count = int(self.command(line))
        return [unescape(self._file.readline().rstrip("\n")) for _ in range(count)]

    def get(self, name):
        return self.command("get " + name)

    def set(self, name, value):
        self.command("set %s %s" % (name, value))

    def close(self):
        self._file.close()
        self._sock.close()
