#include "trace_file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#ifdef _WIN32
#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace {

// Whether opening a trace file that is not there makes it.
enum class Missing { Made, Fails };

#ifdef _WIN32
bool IsPipeName(const std::string &path)
{
	std::string prefix = path.substr(0, 9);
	std::replace(prefix.begin(), prefix.end(), '/', '\\');
	std::transform(prefix.begin(), prefix.end(), prefix.begin(),
	               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	return prefix == "\\\\.\\pipe\\";
}

// A file is opened for appending; a pipe (a named pipe, or a FIFO that wine
// maps) for writing, and switched to PIPE_NOWAIT, so that a write to a full
// pipe takes what fits, possibly nothing, and never waits for the reader.
int OpenForAppending(const std::string &path, Missing missing)
{
	const bool pipeName = IsPipeName(path);
	const HANDLE handle = CreateFileA(path.c_str(), pipeName ? GENERIC_WRITE : FILE_APPEND_DATA | SYNCHRONIZE,
	                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
	                                  pipeName || missing == Missing::Fails ? OPEN_EXISTING : OPEN_ALWAYS,
	                                  FILE_ATTRIBUTE_NORMAL, nullptr);
	if (handle == INVALID_HANDLE_VALUE) {
		errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
		return -1;
	}
	if (GetFileType(handle) == FILE_TYPE_PIPE) {
		DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
		if (!SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) {
			CloseHandle(handle);  // a pipe that could hold the session up: no trace
			errno = EPIPE;
			return -1;
		}
	}
	const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
	if (descriptor < 0)
		CloseHandle(handle);
	return descriptor;
}
int WriteTo(int descriptor, const char *bytes, std::size_t size)
{
	DWORD wrote = 0;
	const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
	if (!WriteFile(handle, bytes, static_cast<DWORD>(size), &wrote, nullptr))
		return -1;
	return static_cast<int>(wrote);
}
void Close(int descriptor)
{
	_close(descriptor);
}
#else
int OpenForAppending(const std::string &path, Missing missing)
{
	// O_NONBLOCK: opening a FIFO without a reader fails at once (ENXIO)
	// instead of waiting for one, and writes to it never wait.
	return open(path.c_str(),
	            O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | (missing == Missing::Made ? O_CREAT : 0), 0666);
}
// A FIFO whose reader has gone raises SIGPIPE in the writing thread, which
// ends a program that left it at its default; the library is loaded by
// programs it does not know. So SIGPIPE is held back during the write, and
// one that the write raised is taken before it is let through again; one
// that was waiting before stays for the program.
int WriteTo(int descriptor, const char *bytes, std::size_t size)
{
	sigset_t pipe, before, waiting;
	sigemptyset(&pipe);
	sigaddset(&pipe, SIGPIPE);
	sigemptyset(&waiting);
	pthread_sigmask(SIG_BLOCK, &pipe, &before);
	sigpending(&waiting);
	const bool waitedBefore = sigismember(&waiting, SIGPIPE) == 1;
	const ssize_t wrote = write(descriptor, bytes, size);
	const int error = errno;
	if (wrote < 0 && error == EPIPE && !waitedBefore) {
		const timespec now = {0, 0};
		while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
		}
	}
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	errno = error;
	return static_cast<int>(wrote);
}
void Close(int descriptor)
{
	close(descriptor);
}
#endif

std::string Folder(const std::string &path)
{
	const std::size_t slash = path.find_last_of("/\\");
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::unique_ptr<TraceFile> TraceFile::Open(const std::string &path)
{
	const int descriptor = OpenForAppending(path, Missing::Made);
	if (descriptor < 0)
		return nullptr;
	return std::make_unique<TraceFile>(descriptor);
}

std::string TraceFile::Problem(const std::string &path)
{
	if (path.empty())
		return {};
#ifdef _WIN32
	// Opening a named pipe would take its server's one connection.
	if (IsPipeName(path))
		return {};
#endif
	struct stat status = {};
	if (stat(path.c_str(), &status) != 0) {
		if (errno != ENOENT)
			return std::string("it cannot be written: ") + std::strerror(errno);
		const std::string folder = Folder(path);
		struct stat folderStatus = {};
		if (stat(folder.c_str(), &folderStatus) != 0)
			return "it cannot be made in " + folder + ": " + std::strerror(errno);
		if (!S_ISDIR(folderStatus.st_mode))
			return "it cannot be made in " + folder + ": " + std::strerror(ENOTDIR);
#ifndef _WIN32
		if (access(folder.c_str(), W_OK | X_OK) != 0)
			return "it cannot be made in " + folder + ": " + std::strerror(errno);
#endif
		return {};
	}
	if (S_ISDIR(status.st_mode))
		return "it is a directory";
#ifndef _WIN32
	// Opening a FIFO for writing and closing it again would end its
	// reader's input: whether one reads is the console's to find.
	if (S_ISFIFO(status.st_mode))
		return access(path.c_str(), W_OK) == 0 ? std::string()
		                                       : std::string("it cannot be written: ") + std::strerror(errno);
#endif
	const int descriptor = OpenForAppending(path, Missing::Fails);
	if (descriptor < 0)
		return std::string("it cannot be written: ") + std::strerror(errno);
	Close(descriptor);
	return {};
}

TraceFile::TraceFile(int descriptor) : descriptor_(descriptor)
{
}

TraceFile::~TraceFile()
{
	Write("");  // the count of lines dropped at the end, if it can be written now
	Close(descriptor_);
}

// Writes what the file takes of `text` at once; the rest waits in
// pending_. False when it took nothing (and pending_ is as it was).
bool TraceFile::Send(const std::string &text)
{
	const int wrote = WriteTo(descriptor_, text.data(), text.size());
	if (wrote <= 0)
		return false;
	pending_ = text.substr(static_cast<std::size_t>(wrote));
	return true;
}

// The trace is text: on Windows its lines end in CR LF. Written in binary,
// so that what a write took is counted in the bytes it was given.
std::string TraceFile::Native(const std::string &text)
{
#ifdef _WIN32
	std::string native;
	native.reserve(text.size() + 1);
	for (const char c : text) {
		if (c == '\n')
			native += '\r';
		native += c;
	}
	return native;
#else
	return text;
#endif
}

void TraceFile::Write(const std::string &line)
{
	// The rest of a line that went out in part comes first, then the count
	// of lines dropped, so that every line reads whole; until both are out,
	// new lines are dropped.
	if (!pending_.empty())
		Send(std::string(pending_));
	if (pending_.empty() && dropped_ > 0 &&
	    Send(Native("# " + std::to_string(dropped_) + " line" + (dropped_ == 1 ? "" : "s") +
	                " dropped: the trace's reader did not take them in time\n")))
		dropped_ = 0;
	if (!line.empty() && (!pending_.empty() || dropped_ > 0 || !Send(Native(line))))
		++dropped_;
}
