// POSIX: libedit, in emacs mode, with history kept in memory only.
#include "line_editor.h"

#include <histedit.h>
#include <unistd.h>

namespace {

constexpr int kHistoryLines = 1000;

// No prompt: standard output carries dump lines only.
const char *NoPrompt(EditLine *)
{
	return "";
}

// Keys bound on top of libedit's emacs defaults, for what people expect from
// a shell, whatever the terminal's description says.
struct Binding {
	const char *keys;
	const char *function;
};
constexpr Binding kBindings[] = {
        {"^U", "vi-kill-line-prev"},  // cut from the start of the line to the cursor
        {"^W", "ed-delete-prev-word"}, {"\\e[H", "ed-move-to-beg"},  // Home and End, as xterm and tmux send them
        {"\\e[F", "ed-move-to-end"},   {"\\e[1~", "ed-move-to-beg"}, {"\\e[4~", "ed-move-to-end"},
        {"\\eOH", "ed-move-to-beg"},   {"\\eOF", "ed-move-to-end"},
};

}  // namespace

struct LineEditor::State {
	EditLine *editor = nullptr;
	History *history = nullptr;
	std::FILE *terminal = nullptr;  // where the line is drawn; ours to close if not stdout
};

LineEditor::LineEditor(std::FILE *in)
{
	if (in == nullptr || isatty(fileno(in)) == 0)
		return;
	// The line is drawn on the terminal: on standard output when that is the
	// terminal, otherwise on the terminal itself, so that a transcript taken
	// from standard output holds dump lines only.
	std::FILE *terminal = isatty(fileno(stdout)) != 0 ? stdout : std::fopen("/dev/tty", "w");
	if (terminal == nullptr)
		return;
	auto *state = new State;
	state->terminal = terminal;
	state->editor = el_init("instrument-console", in, terminal, stderr);
	state->history = history_init();
	if (state->editor == nullptr || state->history == nullptr) {
		if (state->editor != nullptr)
			el_end(state->editor);
		if (state->history != nullptr)
			history_end(state->history);
		if (terminal != stdout)
			std::fclose(terminal);
		delete state;
		return;
	}
	HistEvent event;
	history(state->history, &event, H_SETSIZE, kHistoryLines);
	el_set(state->editor, EL_EDITOR, "emacs");
	el_set(state->editor, EL_PROMPT, NoPrompt);
	el_set(state->editor, EL_HIST, history, state->history);
	el_set(state->editor, EL_SIGNAL, 1);  // the terminal is restored on Ctrl-C and the like
	for (const Binding &binding : kBindings)
		el_set(state->editor, EL_BIND, binding.keys, binding.function, nullptr);
	state_ = state;
}

LineEditor::~LineEditor()
{
	if (state_ == nullptr)
		return;
	el_end(state_->editor);
	history_end(state_->history);
	if (state_->terminal != stdout)
		std::fclose(state_->terminal);
	delete state_;
}

LineStatus LineEditor::Read(char *buffer, std::size_t size, bool dropCrBeforeLf)
{
	int count = 0;
	const char *line = el_gets(state_->editor, &count);
	if (line == nullptr || count <= 0)
		return LineStatus::EndOfInput;
	const LineStatus status = TakeLine(line, static_cast<std::size_t>(count), buffer, size, dropCrBeforeLf);
	if (status == LineStatus::Line && buffer[0] != '\0') {
		HistEvent event;
		history(state_->history, &event, H_ENTER, buffer);
	}
	return status;
}
