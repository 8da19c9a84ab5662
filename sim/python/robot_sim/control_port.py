"""Client of the simulated controller's line-based control port (see sim/README.md)."""
import socket
import time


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

    def get(self, name):
        return self.command("get " + name)

    def set(self, name, value):
        self.command("set %s %s" % (name, value))

    def close(self):
        self._file.close()
        self._sock.close()
