// POSIX: the line is edited on the terminal in raw mode, one byte at a time
// (edited_line.h), with no locale, no terminal database and no library
// between the keys and the line: what is typed is what is sent. The terminal
// is in raw mode only while a line is read, and is put back as it was found
// after every line, and when a signal ends or stops the console.
#include "line_editor.h"

#include "edited_line.h"
#include "line_layout.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace {

// How long the bytes of one escape sequence may take to come in: a lone ESC
// is the Escape key.
constexpr int kEscapeSequenceMs = 50;
constexpr std::size_t kDefaultColumns = 80;
constexpr std::size_t kDefaultRows = 24;
// How long a terminal may take to say where its cursor is; one that has not
// said by then is not asked again.
constexpr int kCursorReportMs = 500;

// Signals that end the console (SIGINT, SIGQUIT, SIGTERM, SIGHUP, and the
// others whose default is to end a process, but for the faults a sanitizer
// reports), stop it (SIGTSTP) or concern its terminal: while the terminal is
// raw, each puts it back first, or raw again after a stop. One the caller
// ignored (nohup, trap '' INT) stays ignored.
constexpr int kHandledSignals[] = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,    SIGTSTP, SIGCONT, SIGWINCH, SIGUSR1,
                                   SIGUSR2, SIGALRM, SIGABRT, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
constexpr std::size_t kHandled = sizeof kHandledSignals / sizeof kHandledSignals[0];

// What the signal handler needs; only async-signal-safe calls touch it.
volatile sig_atomic_t gRaw = 0;  // the terminal has our modes (gOurs), not those found
volatile sig_atomic_t gRedraw = 0;  // continued or resized: draw the line again
int gTerminalFd = -1;
termios gFound{};  // the terminal's modes as found before the first line
// Ours: raw while a line is read; between lines, as found but with no echo,
// so that a line typed while the last one is answered is shown once, by the
// editor, after what the last one printed.
termios gOurs{};

void SetModes(const termios &modes)
{
	tcsetattr(gTerminalFd, TCSANOW, &modes);
}

// The terminal as found, however the console ends.
void PutTerminalBack()
{
	if (gRaw != 0)
		SetModes(gFound);
	gRaw = 0;
}

void OnSignal(int signal)
{
	const int saved = errno;
	if (signal == SIGWINCH) {
		gRedraw = 1;
	} else if (signal == SIGCONT) {
		if (gRaw != 0)
			SetModes(gOurs);
		gRedraw = 1;
	} else {
		if (gRaw != 0)
			SetModes(gFound);
		// The signal's own action, on this process alone: it ends the
		// console, or stops it (SIGTSTP) until SIGCONT.
		struct sigaction action {};
		action.sa_handler = SIG_DFL;
		sigemptyset(&action.sa_mask);
		struct sigaction ours {};
		sigaction(signal, &action, &ours);
		sigset_t unblock;
		sigemptyset(&unblock);
		sigaddset(&unblock, signal);
		sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
		raise(signal);
		sigaction(signal, &ours, nullptr);  // continued after a stop
		// Back from a stop, or from one the system discarded (a session
		// leader's, with no job control to continue it): the line goes on.
		if (gRaw != 0)
			SetModes(gOurs);
		gRedraw = 1;
	}
	errno = saved;
}

// Bytes as they come, no echo and no translation, and output processed as
// before. The terminal's signal keys (Ctrl-C, Ctrl-Z, Ctrl-\) come as bytes
// too: the editor raises their signals itself, unless Ctrl-V came first.
termios RawModes(const termios &found)
{
	termios raw = found;
	raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
	raw.c_cflag |= CS8;
	raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
	raw.c_cc[VMIN] = 1;
	raw.c_cc[VTIME] = 0;
	return raw;
}

// Between lines: as found, but what is typed meanwhile is not echoed; the
// editor shows it when it reads it.
termios QuietModes(const termios &found)
{
	termios quiet = found;
	quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
	return quiet;
}

std::size_t TerminalColumns(int fd)
{
	winsize size{};
	if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
		return size.ws_col;
	return kDefaultColumns;
}

std::size_t TerminalRows(int fd)
{
	winsize size{};
	if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
		return size.ws_row;
	return kDefaultRows;
}

// Moves the cursor to a row (from 1) and column (from 1) of the screen.
std::string MoveTo(std::size_t row, std::size_t column)
{
	return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// Finds a cursor position report (ESC [ row ; column R) in `text`, from
// `from`; its row, and where it starts and ends, when there is one.
bool FindCursorReport(const std::string &text, std::size_t from, std::size_t &row, std::size_t &start, std::size_t &end)
{
	for (std::size_t at = text.find('\x1b', from); at != std::string::npos; at = text.find('\x1b', at + 1)) {
		std::size_t i = at + 1;
		if (i >= text.size() || text[i] != '[')
			continue;
		std::size_t value = 0, digits = 0;
		for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6; ++i, ++digits)
			value = value * 10 + static_cast<std::size_t>(text[i] - '0');
		if (digits == 0 || i >= text.size() || text[i] != ';')
			continue;
		std::size_t columnDigits = 0;
		for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9' && columnDigits < 6;
		     ++i, ++columnDigits) {
		}
		if (columnDigits == 0 || i >= text.size() || text[i] != 'R')
			continue;
		row = value, start = at, end = i + 1;
		return true;
	}
	return false;
}

}  // namespace

struct LineEditor::Terminal {
	int in = -1;  // the terminal, read
	int out = -1;  // where the line is drawn
	bool ownsOut = false;
	EditedLine editing;
	std::string typed;  // lines taken with Enter, each ended by a line feed, not yet handed out
	unsigned char readAhead[256];
	std::size_t readAt = 0, readEnd = 0;
	std::size_t cursorRow = 0;  // rows from the line's first row to the cursor, as last drawn
	// The screen row (from 1) where the line begins, as the terminal said
	// it; 0 when it did not say. The line is then drawn from there and never
	// above it, whatever width the terminal gives a character.
	std::size_t startRow = 0;
	bool reportsCursor = true;  // the terminal answered when asked where its cursor is
	std::string stash;  // bytes typed while the terminal's answer was awaited, to be read first
	std::size_t stashAt = 0;
	struct sigaction previous[kHandled];

	// What the last Draw left on the screen.
	struct Drawn {
		std::string text;  // the line as drawn
		std::size_t columns = 0;  // the terminal's width then
		bool atEnd = false;  // the cursor after it
	};
	Drawn drawn;

	void Write(const std::string &text) const
	{
		for (std::size_t at = 0; at < text.size();) {
			const ssize_t written = write(out, text.data() + at, text.size() - at);
			if (written < 0 && errno == EINTR)
				continue;
			if (written <= 0)
				return;
			at += static_cast<std::size_t>(written);
		}
	}

	// Asks the terminal which screen row its cursor is on (from 1); 0 when
	// it does not say in time, and it is not asked again. What is typed
	// meanwhile is kept, to be read first.
	std::size_t CursorRow()
	{
		if (!reportsCursor)
			return 0;
		stash.erase(0, stashAt);
		stashAt = 0;
		stash.append(reinterpret_cast<const char *>(readAhead) + readAt, readEnd - readAt);
		readAt = readEnd = 0;
		// What was typed before the question is the user's, and is read
		// first: a key that sends what an answer looks like (Shift+F3 sends
		// ESC [ 1 ; 2 R) is never taken for the answer, which comes after.
		for (pollfd ready{in, POLLIN, 0}; poll(&ready, 1, 0) > 0;) {
			char bytes[256];
			const ssize_t got = read(in, bytes, sizeof bytes);
			if (got <= 0)
				break;
			stash.append(bytes, static_cast<std::size_t>(got));
		}
		const std::size_t lookFrom = stash.size();
		Write("\x1b[6n");
		std::size_t waitedMs = 0;
		for (;;) {
			std::size_t row = 0, start = 0, end = 0;
			if (FindCursorReport(stash, lookFrom, row, start, end)) {
				stash.erase(start, end - start);
				return row;
			}
			if (waitedMs >= kCursorReportMs)
				break;
			pollfd ready{in, POLLIN, 0};
			const int polled = poll(&ready, 1, kEscapeSequenceMs);
			waitedMs += kEscapeSequenceMs;
			if (polled <= 0)
				continue;
			char bytes[256];
			const ssize_t got = read(in, bytes, sizeof bytes);
			if (got <= 0)
				break;
			stash.append(bytes, static_cast<std::size_t>(got));
		}
		reportsCursor = false;
		return 0;
	}

	// Draws the line from its first row, and puts the cursor where it is in
	// the line. Where each character lands comes from LayOut: each as wide as
	// the terminal draws it, a byte it would not draw in a form of known
	// width, a wide character that meets the margin on the next row.
	void Draw(std::size_t cursor)
	{
		const std::size_t columns = TerminalColumns(out);
		LineLayout layout = LayOut(editing.Line(), cursor, columns);
		// Typed or pasted at the end of what is drawn: only what is new is
		// written, so that a long paste costs what it holds, not its square.
		const bool appends = drawn.atEnd && cursor == editing.Line().size() && drawn.columns == columns &&
		        layout.text.size() > drawn.text.size() &&
		        layout.text.compare(0, drawn.text.size(), drawn.text) == 0;
		const bool tall = layout.endRow + 1 > TerminalRows(out);
		if (tall && !appends) {
			DrawTall(layout, columns, cursor == editing.Line().size());
			return;
		}
		std::string text;
		// Where the terminal said the line begins, the screen has room below
		// for the most rows the line can take, so that drawing it never
		// scrolls and its first row stays where it was said to be.
		if (startRow > 1 && !tall) {
			const std::size_t rows = TerminalRows(out);
			const std::size_t most = MostRows(editing.Line(), columns);
			if (startRow + most - 1 > rows) {
				const std::size_t scroll = std::min(startRow - 1, startRow + most - 1 - rows);
				text += MoveTo(rows, 1) + std::string(scroll, '\n');
				startRow -= scroll;
				drawn = {};
			}
		}
		if (appends) {
			text += layout.text.substr(drawn.text.size());
			// Past the bottom the terminal scrolls the line's first rows away.
			if (tall && startRow > 0)
				startRow = 1;
		} else {
			if (startRow > 0)
				text += MoveTo(startRow, 1);
			else if (cursorRow > 0)
				text += "\x1b[" + std::to_string(cursorRow) + "A";
			text += "\r" + layout.text + "\x1b[J";
		}
		// At the right margin the terminal waits to wrap: make it wrap.
		if (layout.wrapAtEnd)
			text += "\r\n";
		// The cursor: left at the end of what was drawn, where the terminal
		// put it, or moved into the line; from its first row where that is
		// known, which never takes it above the line.
		if (startRow > 0 && (layout.endRow > layout.cursorRow || layout.endColumn != layout.cursorColumn)) {
			text += MoveTo(std::min(startRow + layout.cursorRow, TerminalRows(out)),
			               layout.cursorColumn + 1);
		} else {
			if (layout.endRow > layout.cursorRow)
				text += "\x1b[" + std::to_string(layout.endRow - layout.cursorRow) + "A";
			if (layout.endRow > layout.cursorRow || layout.endColumn != layout.cursorColumn) {
				text += "\r";
				if (layout.cursorColumn > 0)
					text += "\x1b[" + std::to_string(layout.cursorColumn) + "C";
			}
		}
		cursorRow = layout.cursorRow;
		drawn = {std::move(layout.text), columns, cursor == editing.Line().size()};
		Write(text);
	}

	// A line with more rows than the terminal: the rows that fit, from the
	// top of the screen, with the cursor's among them, each written where it
	// goes, so that nothing scrolls and no copy of the line is left above.
	// The line's first row is then the screen's, or above it.
	void DrawTall(const LineLayout &layout, std::size_t columns, bool atEnd)
	{
		const std::size_t rows = TerminalRows(out);
		const std::size_t top = layout.cursorRow < rows ? 0 : layout.cursorRow - rows + 1;
		std::string text;
		for (std::size_t screenRow = 0; screenRow < rows; ++screenRow) {
			const std::size_t row = top + screenRow;
			// Cleared before it is written: a row that fills the width leaves
			// the cursor on its last character, which a clear after it erases.
			text += MoveTo(screenRow + 1, 1) + "\x1b[K";
			if (row < layout.rowStarts.size()) {
				const std::size_t from = layout.rowStarts[row];
				const std::size_t to = row + 1 < layout.rowStarts.size() ? layout.rowStarts[row + 1]
				                                                         : layout.text.size();
				text.append(layout.text, from, to - from);
			}
		}
		text += MoveTo(layout.cursorRow - top + 1, layout.cursorColumn + 1);
		startRow = 1;
		cursorRow = layout.cursorRow - top;
		// With the cursor at the end, on the last row drawn, what is typed
		// next is written after it, and the terminal scrolls as it wraps.
		drawn = {atEnd ? layout.text : std::string(), columns, atEnd};
		Write(text);
	}

	// The next byte typed; false at the end of the input. While an escape
	// sequence is open, a lone ESC is told apart by time.
	bool NextByte(unsigned char &byte)
	{
		if (stashAt < stash.size()) {
			byte = static_cast<unsigned char>(stash[stashAt++]);
			return true;
		}
		while (readAt == readEnd) {
			if (gRedraw != 0) {
				gRedraw = 0;
				// A terminal that changed its width has reflowed the line
				// drawn on it, as terminals do: the cursor is on the row
				// where the text before it now ends, and the line begins as
				// many rows above it as that text takes.
				cursorRow = LayOut(editing.Line(), editing.Cursor(), TerminalColumns(out)).cursorRow;
				if (startRow > 0) {
					const std::size_t row = CursorRow();
					startRow = row > cursorRow ? row - cursorRow : (row > 0 ? 1 : 0);
				}
				drawn = {};
				Draw(editing.Cursor());
				if (stashAt < stash.size())
					return NextByte(byte);
			}
			if (editing.InEscape()) {
				pollfd ready{in, POLLIN, 0};
				const int polled = poll(&ready, 1, kEscapeSequenceMs);
				if (polled == 0)
					editing.EscapeAlone();
				if (polled <= 0)
					continue;
			}
			const ssize_t got = read(in, readAhead, sizeof readAhead);
			if (got < 0 && errno == EINTR)
				continue;
			if (got <= 0)
				return false;
			readAt = 0;
			readEnd = static_cast<std::size_t>(got);
		}
		byte = readAhead[readAt++];
		return true;
	}

	// The terminal's signal keys, which raw mode gives as bytes: they have
	// their signals' effect, as with the terminal's own line discipline (the
	// signal goes to the terminal's foreground process group), unless Ctrl-V
	// made the byte one of the line.
	bool RaiseForSignalKey(unsigned char byte) const
	{
		if ((gFound.c_lflag & ISIG) == 0 || editing.TakesNextByteLiterally() || byte == _POSIX_VDISABLE)
			return false;
		const int signal = byte == gFound.c_cc[VINTR] ? SIGINT
		        : byte == gFound.c_cc[VQUIT]          ? SIGQUIT
		        : byte == gFound.c_cc[VSUSP]          ? SIGTSTP
		                                              : 0;
		if (signal == 0)
			return false;
		const pid_t foreground = tcgetpgrp(in);
		if (foreground <= 0 || kill(-foreground, signal) != 0)
			raise(signal);
		return true;
	}

	// Edits one line; false at the end of the input.
	bool Edit()
	{
		editing.Start();
		cursorRow = 0;
		drawn = {};
		// The modes as found, read while the terminal has them.
		if (gRaw == 0 && tcgetattr(in, &gFound) != 0)
			return false;
		gOurs = RawModes(gFound);
		gRaw = 1;
		SetModes(gOurs);
		startRow = CursorRow();
		bool done = false;
		unsigned char byte = 0;
		while (NextByte(byte)) {
			if (RaiseForSignalKey(byte))
				continue;
			const EditedLine::Result result = editing.Feed(byte);
			if (result == EditedLine::Result::EndOfInput)
				break;
			if (result == EditedLine::Result::Done) {
				done = true;
				break;
			}
			// A paste is drawn once it is all in.
			if (readAt == readEnd && stashAt == stash.size())
				Draw(editing.Cursor());
		}
		// What the keys left of the line is on the screen, the cursor after it.
		Draw(editing.Line().size());
		if (done)
			Write("\r\n");
		if (!done) {
			PutTerminalBack();
			return false;
		}
		gOurs = QuietModes(gFound);
		SetModes(gOurs);
		editing.Remember(editing.Line());
		typed += editing.Line();
		typed += '\n';
		return true;
	}
};

LineEditor::LineEditor(std::FILE *in)
{
	if (in == nullptr || isatty(fileno(in)) == 0)
		return;
	// A dumb terminal (Emacs' shell, some IDE consoles) moves no cursor: the
	// line is read as the terminal's own line discipline gives it. TERM unset
	// or empty says nothing of the terminal: it is taken as dumb too, as
	// other line editors take it.
	const char *term = std::getenv("TERM");
	if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0)
		return;
	termios found{};
	if (tcgetattr(fileno(in), &found) != 0)
		return;  // not a terminal after all
	auto terminal = std::make_unique<Terminal>();
	terminal->in = fileno(in);
	// The line is drawn on the terminal: on standard output when that is the
	// terminal, otherwise on the terminal itself, so that a transcript taken
	// from standard output holds dump lines only.
	if (isatty(STDOUT_FILENO) != 0) {
		terminal->out = STDOUT_FILENO;
	} else {
		terminal->out = open("/dev/tty", O_WRONLY | O_CLOEXEC);
		terminal->ownsOut = true;
		if (terminal->out < 0)
			return;
	}
	gTerminalFd = terminal->in;
	// From the start, what is typed is not echoed until the editor reads
	// it (Edit). An exit between lines (the instrument gone, standard output
	// closed) leaves the terminal as found too.
	static const bool putBackAtExit = std::atexit(PutTerminalBack) == 0;
	(void)putBackAtExit;
	gFound = found;
	gOurs = QuietModes(found);
	gRaw = 1;
	SetModes(gOurs);
	struct sigaction action {};
	action.sa_handler = OnSignal;
	sigemptyset(&action.sa_mask);
	for (std::size_t i = 0; i < kHandled; ++i) {
		sigaction(kHandledSignals[i], nullptr, &terminal->previous[i]);
		if (terminal->previous[i].sa_handler != SIG_IGN || kHandledSignals[i] == SIGWINCH)
			sigaction(kHandledSignals[i], &action, nullptr);
	}
	terminal_ = std::move(terminal);
}

LineEditor::~LineEditor()
{
	if (terminal_ == nullptr)
		return;
	PutTerminalBack();
	for (std::size_t i = 0; i < kHandled; ++i)
		sigaction(kHandledSignals[i], &terminal_->previous[i], nullptr);
	if (terminal_->ownsOut)
		close(terminal_->out);
}

LineStatus LineEditor::Read(char *buffer, std::size_t size, bool dropCrBeforeLf)
{
	// A line feed typed with Ctrl-V ends a line as a piped one does: what
	// follows it is the next line.
	if (terminal_->typed.empty() && !terminal_->Edit())
		return LineStatus::EndOfInput;
	std::string &typed = terminal_->typed;
	const std::size_t end = typed.find('\n');
	const LineStatus status = TakeLine(typed.data(), end + 1, buffer, size, dropCrBeforeLf);
	typed.erase(0, end + 1);
	return status;
}
