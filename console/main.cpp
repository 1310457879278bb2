// instrument-console: type commands to a USB instrument, see its replies as
// dump lines. It takes no arguments and prints no prompt.
#include "command_loop.h"

#include <cstdio>

int main()
{
	return RunConsole(stdin);
}
