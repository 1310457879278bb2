// instrument-console: type commands to a USB instrument, see its replies as
// dump lines. It takes no arguments and prints no prompt.
#include "command_loop.h"

int main()
{
	return RunConsole();
}
