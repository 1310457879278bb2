"""Runs the console against the scripted instrument library and collects
everything it did: standard output, standard error, exit status and the
library's call log."""
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass

# Variables the console's run may need from the caller's environment; the rest
# is left out so that nothing in it can change the result.
PASSED_THROUGH = ("PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                  "WINEPREFIX", "WINEDEBUG", "WINESERVER", "WINELOADER")

TIMEOUT_SECONDS = 60


@dataclass
class Run:
    stdout: bytes
    stderr: bytes
    status: int
    calls: list  # lines of the call log
    stdin_offset: int = -1  # how far the console read a file given as stdin


def windows_path(path):
    """The path wine's Z: drive gives a Unix path."""
    return "Z:" + str(path).replace("/", "\\")


def from_text_mode(raw: bytes) -> bytes:
    """Standard output or error of a Windows program, with each CR LF back to
    LF. Every LF must have its CR; no other CR may appear (dump lines and
    messages hold none), so nothing is lost by the conversion."""
    assert raw.count(b"\r\n") == raw.count(b"\n") == raw.count(b"\r"), raw[:200]
    return raw.replace(b"\r\n", b"\n")


class Console:
    def __init__(self, command, scripted_lib, tmp_path, platform="posix"):
        self.windows = platform == "windows"
        self.scripted_lib = scripted_lib
        self.tmp_path = tmp_path
        self.last_run = None  # for the report of a failed case
        if self.windows:
            # Windows looks for InstrumentUsb.dll beside the .exe first.
            app = tmp_path / "app"
            app.mkdir()
            exe = app / os.path.basename(command[-1])
            shutil.copy(command[-1], exe)
            shutil.copy(os.path.join(scripted_lib, "InstrumentUsb.dll"), app)
            self.command = command[:-1] + [str(exe)]
        else:
            self.command = command

    def text(self, data: bytes) -> bytes:
        """What `data`, written as text, looks like on this platform."""
        return data.replace(b"\n", b"\r\n") if self.windows else data

    def environment(self, script):
        script_path = self.tmp_path / "script"
        script_path.write_text("\n".join(script) + "\n")
        self.log_path = self.tmp_path / "calls.log"
        env = {name: os.environ[name] for name in PASSED_THROUGH if name in os.environ}
        path = windows_path if self.windows else str
        env.update(INSTRUMENT_USB_SCRIPT=path(script_path), INSTRUMENT_USB_LOG=path(self.log_path))
        if not self.windows:
            env.update(LD_LIBRARY_PATH=str(self.scripted_lib))
        return env

    def calls(self):
        if not self.log_path.exists():
            return []
        return self.log_path.read_text().splitlines()

    def run(self, script, stdin=b"", *, merge_streams=False, stdout=None, stdin_file=False, retried=False):
        """Runs the console once. `script` is a list of scripted-library
        directives; `stdin` is fed through a pipe, or from a file when
        `stdin_file` is set (so that how much was read can be seen)."""
        env = self.environment(script)
        stdout_target = stdout
        if stdin_file:
            path = self.tmp_path / "stdin"
            path.write_bytes(stdin)
            stdin_handle = open(path, "rb")
            stdin_args = dict(stdin=stdin_handle)
        else:
            stdin_handle = None
            stdin_args = dict(input=stdin)
        try:
            done = subprocess.run(
                self.command,
                env=env,
                stdout=subprocess.PIPE if stdout is None else stdout,
                stderr=subprocess.STDOUT if merge_streams else subprocess.PIPE,
                timeout=TIMEOUT_SECONDS,
                **stdin_args,
            )
            offset = os.lseek(stdin_handle.fileno(), 0, os.SEEK_CUR) if stdin_handle else -1
        finally:
            if stdin_handle:
                stdin_handle.close()
        stdout, stderr = done.stdout or b"", done.stderr or b""
        if self.windows:
            stdout, stderr = from_text_mode(stdout), from_text_mode(stderr)
        self.last_run = Run(stdout, stderr, done.returncode, self.calls(), offset)
        if self.windows and not retried and self.last_run.status != 0 and not stdout and not self.last_run.calls:
            # Wine did not get as far as starting the console: it never
            # reached the library, which every run of it does first. Said,
            # and tried once more; a console that fails fails twice.
            print(f"wine did not start the console (status {done.returncode}, "
                  f"standard error {stderr[:300]!r}); once more", file=sys.stderr)
            return self.run(script, stdin, merge_streams=merge_streams, stdout=stdout_target,
                            stdin_file=stdin_file, retried=True)
        return self.last_run

    def start(self, script):
        """Starts the console for an interactive exchange through pipes."""
        return subprocess.Popen(
            self.command,
            env=self.environment(script),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )


def dump(data: bytes) -> bytes:
    """The dump lines of a block, written independently of the console's code."""
    lines = []
    for offset in range(0, len(data), 16):
        chunk = data[offset:offset + 16]
        hex_columns = "".join(f"{byte:02X} " for byte in chunk).ljust(48)
        characters = "".join(chr(byte) if 0x20 <= byte <= 0x7E else "." for byte in chunk)
        lines.append(f"{offset:06X}: {hex_columns}{characters}\n")
    return "".join(lines).encode("ascii")


def pattern(count: int) -> bytes:
    """The bytes of the scripted library's read-pattern directive."""
    return bytes(i & 0xFF for i in range(count))


# Call log lines, as the scripted library writes them.

def hex_bytes(data: bytes) -> str:
    return "[" + " ".join(f"{byte:02X}" for byte in data) + "]"


def command(tag, text: bytes, result=1):
    return f"WriteUSB(0, 1, {tag}, {len(text)}, {hex_bytes(text)}) -> {result}"


def reply_request(tag, result=1):
    return f"WriteUSB(0, 2, {tag}, 0, NULL) -> {result}"


def read(length_before, stored=None, length_after=None):
    """A ReadUSB call; without `stored` it is one that failed."""
    head = f"ReadUSB(0, *length={length_before}, data) -> "
    if stored is None:
        return head + "0"
    return head + f"1, stored {stored}, *length={stored if length_after is None else length_after}"
