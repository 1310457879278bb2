// A reader of a trace pipe that stops reading, as a viewer that hangs does:
// serves the named pipe \\.\pipe\NAME, says "ready" on standard output once
// a client may connect, reads BYTES bytes of what the client writes, and
// then holds the pipe open, reading nothing more, until it is ended. With
// BYTES "all" it reads until the client closes the pipe, copies what came
// to standard output after "ready", and ends.
//
//   trace-pipe-reader NAME BYTES|all
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: trace-pipe-reader NAME BYTES\n");
		return 2;
	}
	const std::string name = std::string("\\\\.\\pipe\\") + argv[1];
	const HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
	                                     4096, 0, nullptr);
	if (pipe == INVALID_HANDLE_VALUE) {
		std::fprintf(stderr, "trace-pipe-reader: cannot make %s: error %lu\n", name.c_str(), GetLastError());
		return 1;
	}
	std::printf("ready\n");
	std::fflush(stdout);
	if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
		return 1;
	if (std::strcmp(argv[2], "all") == 0) {
		_setmode(_fileno(stdout), _O_BINARY);
		char chunk[4096];
		DWORD got = 0;
		while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0)
			std::fwrite(chunk, 1, got, stdout);
		return 0;
	}
	unsigned long left = std::strtoul(argv[2], nullptr, 10);
	char buffer[256];
	while (left > 0) {
		DWORD got = 0;
		const DWORD asked = left < sizeof buffer ? static_cast<DWORD>(left) : static_cast<DWORD>(sizeof buffer);
		if (!ReadFile(pipe, buffer, asked, &got, nullptr) || got == 0)
			break;
		left -= got;
	}
	Sleep(INFINITE);
	return 0;
}
