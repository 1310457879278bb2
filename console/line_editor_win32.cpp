// Windows: the console edits lines itself (arrow keys, F7 history), so the
// program reads them as they come.
#include "line_editor.h"

struct LineEditor::Terminal {};

LineEditor::LineEditor(std::FILE *)
{
}

LineEditor::~LineEditor() = default;

LineStatus LineEditor::Read(char *, std::size_t, bool)
{
	return LineStatus::EndOfInput;  // never active
}
