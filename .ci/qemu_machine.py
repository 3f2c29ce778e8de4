"""One qemu machine for the booted checks, .ci/kiosk-in-vm and .ci/kiosk-image-in-vm alike:
qemu in a session of its own, its log in a file, its human monitor on a socket for the
visitor's keys, the power button, a hard reset and screendumps; stopped by the monitor, or
killed. Each harness adds its own way of booting and of reading the screen.
"""
import contextlib
import os
import signal
import socket
import subprocess
import time

from kiosk_checks import Fatal

# Every process a harness started in a session of its own, qemu and what else it runs, so
# that kill_all() leaves none behind whatever happens.
processes = []


def kill_all():
    for process in processes:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def connect(path):
    """A connection to qemu's socket at PATH, once qemu has opened it: qemu takes its time to
    start with a dozen others starting beside it."""
    for _ in range(600):
        with contextlib.suppress(OSError):
            connection = socket.socket(socket.AF_UNIX)
            connection.connect(path)
            return connection
        time.sleep(0.1)
    raise Fatal(f"qemu opened no {path}")


class Qemu:
    """qemu run as COMMAND, with its monitor added, in WORK: its log is WORK/qemu.log."""

    def __init__(self, command, work):
        self.work = work
        self.monitor_path = os.path.join(work, "monitor")
        self.process = subprocess.Popen(
            [*command, "-monitor", f"unix:{self.monitor_path},server=on,wait=off"],
            stdin=subprocess.DEVNULL, stdout=open(os.path.join(work, "qemu.log"), "wb"),
            stderr=subprocess.STDOUT, start_new_session=True)
        processes.append(self.process)
        self.monitor = connect(self.monitor_path)
        self._prompt()

    def alive(self):
        if self.process.poll() is not None:
            raise Fatal(f"the machine is off (qemu ended with {self.process.returncode})")

    def _prompt(self):
        said = b""
        self.monitor.settimeout(30)
        while not said.endswith(b"(qemu) "):
            chunk = self.monitor.recv(4096)
            if not chunk:
                raise Fatal("the monitor closed")
            said += chunk
        return said

    def hmp(self, command):
        """COMMAND on the monitor, and what the monitor said to it."""
        self.alive()
        try:
            self.monitor.sendall(command.encode() + b"\n")
            return self._prompt().decode(errors="replace")
        except OSError as error:
            # A machine that powered off takes its monitor with it.
            time.sleep(1)
            self.alive()
            raise Fatal(f"the monitor failed: {error}") from error

    def keys(self, *keys, hold=None):
        """Each key in turn, as sendkey presses and releases it (ctrl-alt-f2 is one key)."""
        for key in keys:
            self.hmp(f"sendkey {key}" + (f" {hold}" if hold else ""))

    def power_button(self):
        self.hmp("system_powerdown")

    def screendump(self, path):
        """The screen as a binary PPM at PATH, and what the monitor said; no file at PATH if
        qemu wrote none."""
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
        return self.hmp(f"screendump {path}")

    def stop(self):
        with contextlib.suppress(OSError, Fatal):
            self.hmp("quit")
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(timeout=10)
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.monitor.close()
