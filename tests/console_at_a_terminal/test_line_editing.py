"""Line editing and history at a terminal, in tmux: what is typed is what
is sent, byte for byte, and the terminal is left as it was found."""
import os
import shlex
import signal
import subprocess
import sys
import time
import unicodedata
import uuid

import pytest

from harness import Console, dump

WAIT_SECONDS = 10
EXIT_MARK = "console exit status "
TRAP_MARK = "the script around it got "
MODES_MARK = "terminal modes "
STATUS = bytes([0x20, 0x80, 0x00, 0x01])


def dump_line(data):
    """The dump line of a reply shorter than 16 bytes, as the screen shows it."""
    return dump(data.encode() if isinstance(data, str) else data).decode().rstrip("\n")


FOREGROUND_JOB = os.path.join(os.path.dirname(__file__), "foreground_job.py")


class Directive(str):
    """A line of the scripted library's script given as it stands, among
    the replies (such as "wait 1500": the next reply comes late)."""


class Terminal:
    """A tmux server of its own, with the console in a 100 x 30 window, run
    by a shell script that traps what reaches it, shows the console's exit
    status and whether the terminal's modes are as before. The script is the
    terminal's foreground job, as a command typed at a shell is."""

    def __init__(self, options, tmp_path, replies, term="xterm", width=100, before="", leader=False, redirect="",
                 height=30):
        self.socket = "instrument-console-" + uuid.uuid4().hex[:8]
        self.log = tmp_path / "calls.log"
        self.stderr = tmp_path / "stderr"
        script = tmp_path / "script"
        lines = ["vendor 1 20 80 00 01"]
        lines += [reply if isinstance(reply, Directive) else "read " + " ".join("%02X" % byte for byte in reply.encode())
                  for reply in replies]
        script.write_text("\n".join(lines) + "\n")
        console = "(exec env {}LD_LIBRARY_PATH={} INSTRUMENT_USB_SCRIPT={} INSTRUMENT_USB_LOG={} {} 2>{} {})".format(
            "-u TERM " if term is None else "TERM=%s " % shlex.quote(term),
            shlex.quote(options.scripted_lib), shlex.quote(str(script)), shlex.quote(str(self.log)),
            shlex.quote(options.console), shlex.quote(str(self.stderr)), redirect)
        around = ("for s in INT TERM HUP QUIT; do trap \"echo {trap}$s\" $s; done; {before} before=$(stty -g); "
                  "{console}; echo {exit}$?; [ \"$(stty -g)\" = \"$before\" ] && echo {modes}kept || "
                  "echo {modes}changed; sleep 60").format(trap=TRAP_MARK, before=before, console=console,
                                                         exit=EXIT_MARK, modes=MODES_MARK)
        # As its terminal's session leader (tmux new 'instrument-console'),
        # the console's stops are discarded by the system.
        command = ("exec " + console[len("(exec "):-1] if leader else
                   " ".join(shlex.quote(word) for word in (sys.executable, FOREGROUND_JOB, around)))
        self.tmux("new-session", "-d", "-x", str(width), "-y", str(height), "-s", "console", command)

    def tmux(self, *arguments):
        # A UTF-8 terminal, whatever the locale the tests run in: tmux draws
        # each character as wide as its locale's wcwidth says.
        return subprocess.run(["tmux", "-u", "-L", self.socket, "-f", "/dev/null", *arguments], check=True,
                              capture_output=True, text=True, env=dict(os.environ, LC_ALL="C.UTF-8")).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "console", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "console", "-l", text)

    def type_bytes(self, data):
        self.tmux("send-keys", "-t", "console", "-H", *("%02x" % byte for byte in data))

    def paste(self, text):
        self.tmux("set-buffer", "-b", "pasted", text)
        self.tmux("paste-buffer", "-t", "console", "-b", "pasted", "-d")

    def screen(self):
        return [line.rstrip() for line in self.tmux("capture-pane", "-t", "console", "-p").splitlines()]

    def children(self, pid):
        """The processes whose parent is `pid`, from /proc."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as stat:
                        fields = stat.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue  # gone meanwhile
                if int(fields[1]) == pid:
                    found.append(int(entry))
        return sorted(found)

    def script_pid(self):
        return self.children(int(self.tmux("display-message", "-p", "-t", "console", "#{pane_pid}")))[0]

    def console_pid(self):
        return self.children(self.script_pid())[0]

    def awaits_line(self):
        tty = self.tmux("display-message", "-p", "-t", "console", "#{pane_tty}").strip()
        modes = subprocess.run(["stty", "-F", tty, "-a"], capture_output=True, text=True).stdout.split()
        return "-icanon" in modes

    def wait_until(self, condition, what):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.02)
        pytest.fail("never happened: %s\n%s" % (what, "\n".join(self.screen())))

    def wait_for(self, line):
        """Waits until the line is on the screen and the console waits for
        the next one: it has the terminal in raw mode. Keys typed before that
        meet the terminal's own line discipline, as typeahead does in any
        shell."""
        self.wait_until(lambda: line in self.screen() and self.awaits_line(), "%r, and a line awaited" % line)
        return self.screen()

    def wait_sent(self, count):
        """Waits until `count` commands went out and the next line is awaited."""
        self.wait_until(lambda: len(self.sent()) >= count and self.awaits_line(), "%d commands sent" % count)

    def wait_end(self):
        """The lines the shell around the console printed once it ended."""
        self.wait_until(lambda: any(MODES_MARK in line for line in self.screen()), "the console's end")
        marks = (EXIT_MARK, TRAP_MARK, MODES_MARK)
        # A mark may follow what was on the line when the console ended.
        return sorted(line[min(line.find(m) for m in marks if m in line):]
                      for line in self.screen() if any(m in line for m in marks))

    def sent(self):
        """The bytes of the commands the console sent, from the call log."""
        sent = []
        lines = self.log.read_text().splitlines() if self.log.exists() else []
        for line in lines:
            if line.startswith("WriteUSB(0, 1, "):
                hex_bytes = line.split("[", 1)[1].split("]", 1)[0].split()
                sent.append(bytes(int(byte, 16) for byte in hex_bytes))
        return sent

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


@pytest.fixture
def terminal_with(options, tmp_path):
    opened = []

    def start(replies, **settings):
        opened.append(Terminal(options, tmp_path, replies, **settings))
        return opened[-1]
    yield start
    for terminal in opened:
        terminal.close()


def test_up_recalls_the_last_line_for_editing(terminal_with):
    terminal = terminal_with(["ID\n", "1.0\n", "2.0\n"])
    terminal.wait_for(dump_line("ID\n"))
    terminal.type(":CHAN1:SCAL?")
    terminal.keys("Enter")
    terminal.wait_for(dump_line("1.0\n"))
    # Up brings the line back; Home, five to the right, replace the 1.
    terminal.keys("Up", "Home", "Right", "Right", "Right", "Right", "Right", "Right", "BSpace")
    terminal.type("2")
    terminal.keys("End", "Enter")
    screen = terminal.wait_for(dump_line("2.0\n"))
    assert terminal.sent() == [b"*IDN?", b":CHAN1:SCAL?", b":CHAN2:SCAL?"]
    # No prompt: the screen holds the dump lines and the lines as typed.
    assert [line for line in screen if line] == [
        dump_line(STATUS), dump_line("ID\n"), ":CHAN1:SCAL?", dump_line("1.0\n"), ":CHAN2:SCAL?",
        dump_line("2.0\n")]


def test_cutting_words_and_lines(terminal_with):
    terminal = terminal_with(["ID\n", "A\n", "B\n"])
    terminal.wait_for(dump_line("ID\n"))
    terminal.type("junk and more")
    terminal.keys("C-u")
    terminal.type("first sec")
    terminal.keys("C-w")
    terminal.type("second?")
    terminal.keys("Enter")
    terminal.wait_for(dump_line("A\n"))
    terminal.type("third? tail")
    terminal.keys("Left", "Left", "Left", "Left", "Left", "C-k", "C-a")
    terminal.type(":")
    terminal.keys("C-e", "Enter")
    terminal.wait_for(dump_line("B\n"))
    assert terminal.sent() == [b"*IDN?", b"first second?", b":third?"]


def test_pasted_lines_each_come_before_their_reply(terminal_with):
    terminal = terminal_with(["ID\n", "one\n", "two\n", "three\n"])
    terminal.wait_for(dump_line("ID\n"))
    terminal.paste("A?\nB?\nC?\n")
    screen = terminal.wait_for(dump_line("three\n"))
    assert [line for line in screen if line][2:] == [
        "A?", dump_line("one\n"), "B?", dump_line("two\n"), "C?", dump_line("three\n")]
    assert terminal.sent() == [b"*IDN?", b"A?", b"B?", b"C?"]


# Lines typed at the terminal and the same lines piped: the same bytes go
# out. Typed, a CR, an LF or a NUL goes into the line after Ctrl-V (0x16).
LINES = [
    ("bytes 0x80-0xFF", "café?".encode(), "café?".encode()),
    ("every byte from 0x80 to 0xFF", bytes(range(0x80, 0x100)), bytes(range(0x80, 0x100))),
    ("invalid UTF-8", b"a\xc3(b", b"a\xc3(b"),
    ("Tab", b":CHAN1:SCAL\t0.5;SCAL?", b":CHAN1:SCAL\t0.5;SCAL?"),
    ("a CR inside the line", b"A\x16\rB?", b"A\rB?"),
    ("a NUL ends the line's text", b"AB\x16\x00CD?", b"AB\x00CD?"),
    ("an LF ends the line", b"X\x16\nY?", b"X\nY?"),
]


@pytest.mark.parametrize("typed,piped", [line[1:] for line in LINES], ids=[line[0] for line in LINES])
def test_a_line_typed_sends_what_the_line_piped_sends(terminal_with, options, tmp_path, typed, piped):
    console = Console([options.console], options.scripted_lib, tmp_path / "piped")
    (tmp_path / "piped").mkdir()
    run = console.run(["vendor 1 20 80 00 01", "read 49 44 0A"], piped + b"\n")
    expected = [bytes.fromhex(call.split("[")[1].split("]")[0].replace(" ", ""))
                for call in run.calls if call.startswith("WriteUSB(0, 1, ")]
    terminal = terminal_with(["ID\n"])
    terminal.wait_for(dump_line("ID\n"))
    terminal.type_bytes(typed + b"\r")
    terminal.wait_sent(len(expected))
    assert terminal.sent() == expected
    assert terminal.sent()[1:] == [line.split(b"\x00")[0] for line in piped.split(b"\n")]


def test_keys_the_editor_does_not_bind_type_nothing(terminal_with):
    terminal = terminal_with(["ID\n", "A\n"])
    terminal.wait_for(dump_line("ID\n"))
    terminal.type(":CHAN1:SCAL 0.5")
    # F5, PgUp, PgDn, Insert, F12, F1; then Ctrl-Left twice and Ctrl-Right
    # move by word, Delete and Home work as usual.
    terminal.keys("F5", "PPage", "NPage", "IC", "F12", "F1", "C-Left", "C-Left", "DC", "C-Right")
    terminal.type("?")
    terminal.keys("Home", "DC", "Enter")
    terminal.wait_for(dump_line("A\n"))
    assert terminal.sent() == [b"*IDN?", b"CHAN1:SCAL .5?"]


def test_ctrl_d_on_an_empty_line_ends_the_console(terminal_with):
    terminal = terminal_with(["ID\n"])
    terminal.wait_for(dump_line("ID\n"))
    terminal.type("partial")
    terminal.keys("C-u", "C-d")
    assert terminal.wait_end() == sorted([EXIT_MARK + "0", MODES_MARK + "kept"])
    assert terminal.sent() == [b"*IDN?"]


# Every way of ending leaves the terminal as it was found, and only the
# console ends: a signal sent to it reaches no other process. Ctrl-C reaches
# the whole foreground group from the terminal itself, as for any program.
ENDINGS = [
    ("exit", lambda t: (t.type("exit"), t.keys("Enter")), [EXIT_MARK + "0"]),
    ("SIGTERM", lambda t: os.kill(t.console_pid(), signal.SIGTERM), [EXIT_MARK + "143"]),
    ("SIGHUP", lambda t: os.kill(t.console_pid(), signal.SIGHUP), [EXIT_MARK + "129"]),
    ("SIGQUIT", lambda t: os.kill(t.console_pid(), signal.SIGQUIT), [EXIT_MARK + "131"]),
    ("Ctrl-C", lambda t: (t.type("half a line"), t.keys("C-c")), [TRAP_MARK + "INT", EXIT_MARK + "130"]),
    # Signals whose default is to end a process leave the terminal as found too.
    ("SIGUSR1", lambda t: os.kill(t.console_pid(), signal.SIGUSR1), [EXIT_MARK + "138"]),
    ("SIGUSR2", lambda t: os.kill(t.console_pid(), signal.SIGUSR2), [EXIT_MARK + "140"]),
    ("SIGALRM", lambda t: os.kill(t.console_pid(), signal.SIGALRM), [EXIT_MARK + "142"]),
    ("SIGABRT", lambda t: os.kill(t.console_pid(), signal.SIGABRT), [EXIT_MARK + "134"]),
]


@pytest.mark.parametrize("end,printed", [ending[1:] for ending in ENDINGS], ids=[ending[0] for ending in ENDINGS])
def test_every_way_of_ending_leaves_the_terminal_as_found(terminal_with, end, printed):
    terminal = terminal_with(["ID\n"])
    terminal.wait_for(dump_line("ID\n"))
    end(terminal)
    assert terminal.wait_end() == sorted(printed + [MODES_MARK + "kept"])
    assert terminal.stderr.read_bytes() == b""


def test_a_stop_stops_the_console_alone_and_it_goes_on_after(terminal_with):
    terminal = terminal_with(["ID\n", "A\n"])
    terminal.wait_for(dump_line("ID\n"))
    terminal.type(":TIM:")
    pid, script = terminal.console_pid(), terminal.script_pid()
    os.kill(pid, signal.SIGTSTP)
    state = lambda p: open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()[0]  # noqa: E731
    terminal.wait_until(lambda: state(pid) == "T", "the console stopped")
    time.sleep(0.2)
    assert state(script) != "T"  # the script around it was not stopped
    assert not terminal.awaits_line()  # the terminal is as found while it is stopped
    os.kill(pid, signal.SIGCONT)
    terminal.wait_until(terminal.awaits_line, "raw mode again")
    terminal.type("SCAL?")
    terminal.keys("Enter")
    terminal.wait_for(dump_line("A\n"))
    assert terminal.sent() == [b"*IDN?", b":TIM:SCAL?"]


def test_a_terminal_unknown_to_every_database_edits_all_the_same(terminal_with):
    terminal = terminal_with(["ID\n", "A\n"], term="no-such-terminal")
    terminal.wait_for(dump_line("ID\n"))
    terminal.type("X?")
    terminal.keys("Left", "Left")
    terminal.type(":")
    terminal.keys("Enter")
    terminal.wait_for(dump_line("A\n"))
    terminal.type("exit")
    terminal.keys("Enter")
    assert terminal.wait_end() == sorted([EXIT_MARK + "0", MODES_MARK + "kept"])
    assert terminal.sent() == [b"*IDN?", b":X?"]
    assert terminal.stderr.read_bytes() == b""  # standard error carries the console's messages only


def drawn_rows(text, width):
    """The rows a terminal `width` wide draws `text` in, from a row's start,
    as tmux draws them: East Asian wide characters take two columns (one
    that meets the last column goes to the next row), combining marks none,
    spacing marks one, and a zero-width joiner joins the next character to
    the one before it."""
    rows, row, column, joined = [], "", 0, False
    for character in text:
        size = 0 if joined or character == ZWJ or unicodedata.category(character) in ("Mn", "Me") else (
            2 if unicodedata.east_asian_width(character) in ("W", "F") else 1)
        joined = character == ZWJ
        if size and column + size > width:
            rows.append(row)
            row, column = "", 0
        row += character
        column += size
    return rows + [row]


ZWJ = "\u200d"
WIDE_TEXT = ":DISP:TEXT \"" + "日本語" * 4 + " cafe\u0301\""
FAMILY = "\U0001F468" + ZWJ + "\U0001F469" + ZWJ + "\U0001F467"  # one character of two columns in tmux
DEVANAGARI = "\u0928\u092e\u0938\u094d\u0924\u0947 \u0915\u093f\u0924\u093e\u092c"  # vowel signs: spacing marks


def line_rows(terminal, count):
    """The last `count` rows of the screen that hold anything: where the line being typed is."""
    rows = [row for row in terminal.screen() if row]
    return rows[-count:]


def wait_started(terminal):
    """Waits until the start-up *IDN? went out and a line is awaited."""
    terminal.wait_sent(1)


@pytest.mark.parametrize("width", [20, 80])
def test_wide_characters_are_shown_where_the_terminal_draws_them(terminal_with, width):
    terminal = terminal_with(["ID\n"], width=width)
    wait_started(terminal)
    terminal.type(WIDE_TEXT)
    # Home, a character typed before the rest: the whole line moves on.
    terminal.keys("Home")
    terminal.type("X")
    rows = drawn_rows("X" + WIDE_TEXT, width)
    terminal.wait_until(lambda: line_rows(terminal, len(rows)) == rows, "the line drawn as the terminal draws it")
    # In the middle of it: from the end two to the left (over the quote, and
    # over e with its combining mark: one character), Backspace, three more
    # to the left, Backspace over a wide character.
    terminal.keys("End", "Left", "Left", "BSpace", "C-b", "C-b", "C-b", "BSpace")
    line = "X:DISP:TEXT \"" + "日本語" * 3 + "日本 cae\u0301\""
    rows = drawn_rows(line, width)
    terminal.wait_until(lambda: line_rows(terminal, len(rows) + 1)[1:] == rows, "the edited line, nothing after it")
    terminal.keys("Enter")
    terminal.wait_sent(2)
    assert terminal.sent() == [b"*IDN?", line.encode()]


@pytest.mark.parametrize("text,width", [
    (":DISP:TEXT \"" + FAMILY * 3 + "\"", 20), (":DISP:TEXT \"" + DEVANAGARI * 4 + "\"", 25), ("*IDN?", 1),
], ids=["a family emoji joined by ZWJ", "Devanagari vowel signs", "a terminal one column wide"])
def test_the_line_keeps_what_is_above_it(terminal_with, text, width):
    # Home and End, three times, then Left and a character typed: the line
    # is drawn where the terminal draws it, and the reply above it stays.
    terminal = terminal_with(["ID\n"], width=width)
    wait_started(terminal)
    above = [row for row in terminal.screen() if row]
    terminal.type(text)
    for _ in range(3):
        terminal.keys("Home", "End")
    terminal.keys("Left")
    terminal.type("X")
    line = text[:-1] + "X" + text[-1]
    rows = drawn_rows(line, width)
    terminal.wait_until(lambda: [row for row in terminal.screen() if row] == above + rows,
                        "what was above, then the line once")
    terminal.keys("Enter")
    terminal.wait_sent(2)
    assert terminal.sent() == [b"*IDN?", line.encode()]


def test_a_key_typed_while_a_reply_is_awaited_is_never_taken_for_the_terminal_s_answer(terminal_with):
    # Shift+F3 and Ctrl+F3 send what a cursor position report looks like
    # (ESC [ 1 ; 2 R, ESC [ 1 ; 5 R). Typed while *IDN? is answered, they are
    # keys the editor does not bind: the line is drawn below the replies,
    # which stay, and nothing of the keys is sent.
    terminal = terminal_with([Directive("wait 1500"), "ID\n"])
    terminal.wait_until(lambda: any(row.startswith("000000: 20 80") for row in terminal.screen()), "the status bytes")
    terminal.keys("S-F3", "C-F3")
    terminal.wait_for(dump_line("ID\n"))
    terminal.type("AB")
    terminal.wait_until(lambda: [row for row in terminal.screen() if row] ==
                        [dump_line(STATUS), dump_line("ID\n"), "AB"], "the replies, then the line")
    terminal.keys("Enter")
    terminal.wait_sent(2)
    assert terminal.sent() == [b"*IDN?", b"AB"]


def test_a_line_typed_while_the_last_is_answered_is_shown_once_after_it(terminal_with):
    # Typed while a query waits for its reply: the line is shown once, when
    # the console is ready for it, not echoed by the terminal as well.
    terminal = terminal_with(["ID\n", Directive("wait 1500"), "1\n"])
    wait_started(terminal)
    terminal.type("Q?")
    terminal.keys("Enter")
    terminal.wait_until(lambda: len(terminal.sent()) == 2, "the query sent")
    terminal.type("*STB?")
    terminal.wait_until(lambda: [row for row in terminal.screen() if row][-2:] == [dump_line("1\n"), "*STB?"],
                        "the reply, then the line typed meanwhile")
    assert [row for row in terminal.screen() if row] == [dump_line(STATUS), dump_line("ID\n"), "Q?",
                                                         dump_line("1\n"), "*STB?"]
    terminal.keys("Enter")
    terminal.wait_sent(3)
    assert terminal.sent() == [b"*IDN?", b"Q?", b"*STB?"]


def test_a_byte_that_completes_a_character_around_the_cursor_leaves_the_cursor_after_it(terminal_with):
    terminal = terminal_with(["ID\n"])
    wait_started(terminal)
    terminal.type_bytes(b"\xe6\xa5")
    terminal.keys("Left")
    terminal.type_bytes(b"\x97")  # E6 97 A5: one character
    terminal.type("X")
    terminal.wait_until(lambda: line_rows(terminal, 1) == ["日X"], "the character, then X")
    terminal.keys("Enter")
    terminal.wait_sent(2)
    assert terminal.sent() == [b"*IDN?", "日X".encode()]


def test_a_terminal_made_narrower_mid_line_redraws_the_line(terminal_with):
    terminal = terminal_with(["ID\n"], width=80)
    wait_started(terminal)
    terminal.type(WIDE_TEXT)
    terminal.tmux("resize-window", "-t", "console", "-x", "20")
    terminal.type("!")
    rows = drawn_rows(WIDE_TEXT + "!", 20)
    # The rows of the line at the new width, and none left of it as it was.
    terminal.wait_until(lambda: line_rows(terminal, len(rows)) == rows and terminal.screen().count(rows[0]) == 1,
                        "the line redrawn at 20 columns, once")
    terminal.keys("Enter")
    terminal.wait_sent(2)
    assert terminal.sent() == [b"*IDN?", (WIDE_TEXT + "!").encode()]


@pytest.mark.parametrize("text", [":DISP:TEXT \"" + "日本語" * 8 + "\"", "日本語" * 12, "A" + "日本語" * 20],
                         ids=["after ASCII", "wide alone", "three rows"])
def test_a_line_of_wide_characters_keeps_what_is_above_it_through_resizes(terminal_with, text):
    # 40, 35, 40, 35 and 40 columns again: each time the terminal reflows
    # the line, and the console draws it where it now is, once, right below
    # the reply (tmux keeps the cursor's row as it reflows: at 35 columns,
    # what is above goes up, the status bytes' first row into its history).
    terminal = terminal_with(["ID\n"], width=40)
    wait_started(terminal)
    terminal.type(text)
    for width in (35, 40, 35, 40):
        terminal.tmux("resize-window", "-t", "console", "-x", str(width))
        terminal.type("!")
        text += "!"
        reply = [row.rstrip() for row in drawn_rows(dump_line("ID\n"), width) if row.strip()]
        rows = drawn_rows(text, width)
        terminal.wait_until(lambda: [row for row in terminal.screen() if row][-len(reply + rows):] == reply + rows and
                            terminal.screen().count(rows[0]) == 1,
                            "the reply, then the line once at %d columns" % width)
    status = [row.rstrip() for row in drawn_rows(dump_line(STATUS), 40) if row.strip()]
    assert [row for row in terminal.screen() if row] == status + reply + rows
    terminal.keys("Enter")
    terminal.wait_sent(2)
    assert terminal.sent() == [b"*IDN?", text.encode()]


def test_a_line_taller_than_the_terminal_keeps_its_cursor_on_the_screen(terminal_with):
    # 990 characters in a terminal of 60 x 15: the line takes 17 rows. Home
    # and End, five times, then Home and a character typed: the console
    # draws what fits, the cursor where the character goes, and no copy of
    # the line's start is left behind.
    terminal = terminal_with(["ID\n"], width=60, height=15)
    wait_started(terminal)
    text = "".join("%03d," % i for i in range(250))[:990]
    terminal.paste(text)
    terminal.wait_until(lambda: line_rows(terminal, 1) == drawn_rows(text, 60)[-1:], "the paste drawn")
    for _ in range(5):
        terminal.keys("Home", "End")
    terminal.keys("Home")
    terminal.type("X")
    rows = drawn_rows("X" + text, 60)
    terminal.wait_until(lambda: terminal.screen()[0] == rows[0], "the line's start on the top row")
    assert terminal.screen() == rows[:15]
    cursor = terminal.tmux("display-message", "-p", "-t", "console", "#{cursor_x},#{cursor_y}").strip()
    assert cursor == "1,0"  # after the X
    assert sum(row.startswith("X000,") or row.startswith("000,") for row in terminal.screen()) == 1
    terminal.keys("Enter")
    terminal.wait_sent(2)
    assert terminal.sent() == [b"*IDN?", ("X" + text).encode()]


def test_a_stop_the_system_discards_leaves_the_line_in_raw_mode(terminal_with):
    # As its terminal's session leader, Ctrl-Z stops nothing: the line goes
    # on being edited, Backspace and all.
    terminal = terminal_with(["ID\n", "A\n"], leader=True)
    terminal.wait_sent(1)
    terminal.type("abc")
    terminal.keys("C-z")
    terminal.wait_until(terminal.awaits_line, "raw mode again")
    terminal.keys("BSpace", "BSpace", "BSpace")
    terminal.type("X?")
    terminal.keys("Enter")
    terminal.wait_sent(2)
    assert terminal.sent() == [b"*IDN?", b"X?"]


def test_a_signal_the_caller_ignored_stays_ignored(terminal_with):
    terminal = terminal_with(["ID\n", "A\n"], before="trap '' INT;")
    terminal.wait_for(dump_line("ID\n"))
    terminal.type("ab")
    terminal.keys("C-c")
    terminal.type("c?")
    terminal.keys("Enter")
    terminal.wait_for(dump_line("A\n"))
    assert terminal.sent() == [b"*IDN?", b"abc?"]


def test_ctrl_v_puts_the_terminal_s_signal_keys_into_the_line(terminal_with):
    terminal = terminal_with(["ID\n", "A\n"])
    terminal.wait_for(dump_line("ID\n"))
    terminal.type("a")
    terminal.keys("C-v", "C-c", "C-v", "C-z", "C-v", "C-\\")
    terminal.type("b?")
    terminal.keys("Enter")
    terminal.wait_for(dump_line("A\n"))
    assert terminal.sent() == [b"*IDN?", b"a\x03\x1a\x1cb?"]


@pytest.mark.parametrize("term", ["dumb", None], ids=["dumb", "unset"])
def test_a_dumb_terminal_gets_its_own_line_discipline_and_no_escape_sequence(terminal_with, tmp_path, term):
    terminal = terminal_with(["ID\n", "A\n"], term=term)
    written = tmp_path / "written"
    terminal.tmux("pipe-pane", "-o", "-t", "console", "cat >> %s" % shlex.quote(str(written)))
    terminal.wait_until(lambda: dump_line("ID\n") in terminal.screen(), "the start-up")
    terminal.type("abc")
    terminal.keys("BSpace")  # the terminal's own erase
    terminal.type("?")
    terminal.keys("Enter")
    terminal.wait_until(lambda: dump_line("A\n") in terminal.screen(), "the reply")
    assert terminal.sent() == [b"*IDN?", b"ab?"]
    assert b"\x1b" not in written.read_bytes()


def test_a_long_paste_costs_what_it_holds(terminal_with, tmp_path):
    # Drawn as it comes, not again from its start for every chunk read.
    terminal = terminal_with(["ID\n"])
    terminal.wait_for(dump_line("ID\n"))
    written = tmp_path / "written"
    terminal.tmux("pipe-pane", "-o", "-t", "console", "cat >> %s" % shlex.quote(str(written)))
    pasted = "".join("%05d;" % i for i in range(10000))  # 60,000 bytes
    source = tmp_path / "pasted"
    source.write_text(pasted)
    terminal.tmux("load-buffer", "-b", "long", str(source))  # too long for a command line
    terminal.tmux("paste-buffer", "-t", "console", "-b", "long", "-d")
    terminal.wait_until(lambda: written.exists() and written.stat().st_size >= len(pasted), "the paste drawn")
    time.sleep(0.5)
    assert written.stat().st_size <= 4 * len(pasted)


def test_a_closed_standard_output_is_never_the_terminal_opened_later(terminal_with):
    # Standard output closed at start: the terminal the editor opens to draw
    # on must not take its number, or dump lines would go to the screen.
    terminal = terminal_with(["ID\n", "A\n"], redirect=">&-")
    terminal.wait_sent(1)
    terminal.type("X?")
    terminal.keys("Enter")
    terminal.wait_sent(2)
    terminal.wait_until(lambda: "X?" in terminal.screen(), "the line typed, drawn")
    time.sleep(0.3)
    assert not any(row.startswith("000000:") for row in terminal.screen())
