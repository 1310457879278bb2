#include "output_file.h"

#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t kOutputBuffer = 1 << 16;

// The temporary file's name, for the signal handler, which may use nothing
// that allocates.
std::array<char, 4096> gTemporary{};

#ifndef _WIN32
// Every signal whose default action ends the process (SIGKILL cannot be
// caught), the real-time ones besides.
constexpr int kEndingSignals[] = {
        SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
        SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
#ifdef SIGIO
        SIGIO,
#endif
#ifdef SIGPWR
        SIGPWR,
#endif
};

template <typename Each> void ForEachEndingSignal(Each each)
{
	for (const int signal : kEndingSignals)
		each(signal);
#ifdef SIGRTMIN
	for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
		each(signal);
#endif
}

// Removes the temporary file and ends as the signal would have.
extern "C" void RemoveTemporaryAndEnd(int signal)
{
	if (gTemporary[0] != '\0')
		unlink(gTemporary.data());
	std::signal(signal, SIG_DFL);
	std::raise(signal);
}

void CatchEndingSignals()
{
	ForEachEndingSignal([](int signal) {
		struct sigaction action = {};
		// A signal the caller ignored (nohup, a background job) stays
		// ignored, and one that has a handler already (a sanitizer's) keeps
		// it.
		if (sigaction(signal, nullptr, &action) != 0 || (action.sa_flags & SA_SIGINFO) != 0 ||
		    action.sa_handler != SIG_DFL)
			return;
		action.sa_handler = RemoveTemporaryAndEnd;
		sigemptyset(&action.sa_mask);
		action.sa_flags = 0;
		sigaction(signal, &action, nullptr);
	});
}

// Whether `path` is written where it is rather than replaced: anything but
// a regular file, and an open file named through /proc (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N), which a redirect opens again, whatever it
// is.
bool WrittenInPlace(const std::string &path, bool throughProc)
{
	struct stat through = {};
	if (stat(path.c_str(), &through) != 0)
		return false;  // a new file
	return !S_ISREG(through.st_mode) || throughProc;
}

// The mode a redirect gives a new file: 0666 less the umask.
mode_t NewFileMode()
{
	const mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}
#endif

// The file that `path` leads to: a symbolic link's target (a dangling one
// included, which a redirect makes), relative targets taken from the link's
// folder. `throughProc`: one of the links is in /proc.
std::string FollowLinks(const std::string &path, bool &throughProc)
{
	namespace fs = std::filesystem;
	fs::path at(path);
	throughProc = false;
	for (int hops = 0; hops < 40; ++hops) {
		std::error_code error;
		if (!fs::is_symlink(fs::symlink_status(at, error)))
			break;
		throughProc = throughProc || at.lexically_normal().string().rfind("/proc/", 0) == 0;
		const fs::path target = fs::read_symlink(at, error);
		if (error)
			break;
		at = target.is_absolute() ? target : at.parent_path() / target;
	}
	return at.string();
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path))
{
}

OutputFile::~OutputFile()
{
	if (file_ != nullptr && file_ != stdout) {
		std::fclose(file_);
		if (!inPlace_)
			Discard();
	}
}

std::string OutputFile::Name() const
{
	return path_.empty() ? "standard output" : path_;
}

void OutputFile::Discard()
{
	std::remove(temporary_.c_str());
	gTemporary[0] = '\0';
}

bool OutputFile::Open()
{
	if (path_.empty()) {
#ifdef _WIN32
		_setmode(_fileno(stdout), _O_BINARY);  // the bytes as they are: no CR before LF
#endif
		file_ = stdout;
		std::setvbuf(stdout, nullptr, _IOFBF, kOutputBuffer);
		return true;
	}
	bool throughProc = false;
	target_ = FollowLinks(path_, throughProc);
#ifdef _WIN32
	// What is no file on a disk (NUL, CON, a COM port, a named pipe whose
	// reader waits) is opened and written where it is, as a redirect writes
	// it: no temporary file can stand beside it.
	const int existing = _open(path_.c_str(), _O_WRONLY | _O_BINARY);
	if (existing >= 0) {
		if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(existing))) != FILE_TYPE_DISK) {
			file_ = _fdopen(existing, "wb");
			if (file_ == nullptr) {
				_close(existing);
				return false;
			}
			inPlace_ = true;
			std::setvbuf(file_, nullptr, _IOFBF, kOutputBuffer);
			return true;
		}
		_close(existing);
	}
#else
	if (WrittenInPlace(path_, throughProc)) {
		// As a redirect opens it: a device, a FIFO (which waits for its
		// reader), a socket (which cannot be opened), or what /dev/stdout or
		// /proc/self/fd/N stands for.
		const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
		file_ = fd >= 0 ? fdopen(fd, "wb") : nullptr;
		if (fd >= 0 && file_ == nullptr)
			close(fd);
		inPlace_ = file_ != nullptr;
		if (file_ != nullptr)
			std::setvbuf(file_, nullptr, _IOFBF, kOutputBuffer);
		return file_ != nullptr;
	}
#endif
	const std::filesystem::path target(target_);
	const std::string stem =
	        (target.has_parent_path() ? target.parent_path() / "." : std::filesystem::path(".")).string() + "/." +
	        target.filename().string() + ".part";
#ifdef _WIN32
	for (int attempt = 0; attempt < 100 && file_ == nullptr; ++attempt) {
		temporary_ = stem + std::to_string(attempt);
		const int fd = _open(temporary_.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, 0644);
		if (fd >= 0)
			file_ = _fdopen(fd, "wb");
	}
#else
	if (stem.size() + 7 > gTemporary.size()) {
		errno = ENAMETOOLONG;
		return false;
	}
	std::vector<char> name(stem.begin(), stem.end());
	const char suffix[] = "XXXXXX";
	name.insert(name.end(), suffix, suffix + sizeof suffix);
	// The handler is in place before the file exists, and knows its name
	// before mkstemp makes it.
	CatchEndingSignals();
	sigset_t ending, before;
	sigemptyset(&ending);
	ForEachEndingSignal([&ending](int signal) { sigaddset(&ending, signal); });
	sigprocmask(SIG_BLOCK, &ending, &before);
	const int fd = mkstemp(name.data());
	const int made = errno;
	if (fd >= 0) {
		temporary_ = name.data();
		std::memcpy(gTemporary.data(), name.data(), name.size());
	}
	sigprocmask(SIG_SETMASK, &before, nullptr);
	if (fd < 0) {
		errno = made;
		return false;
	}
	// The mode (and, where allowed, the owner) of the file it replaces, or
	// what a redirect gives a new one.
	struct stat existing = {};
	if (stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
		fchmod(fd, existing.st_mode & 07777);
		if (fchown(fd, existing.st_uid, existing.st_gid) != 0)
			fchmod(fd, existing.st_mode & 0777);  // the set-id bits only go with the owner
	} else {
		fchmod(fd, NewFileMode());
	}
	file_ = fdopen(fd, "wb");
	if (file_ == nullptr) {
		close(fd);
		Discard();
	}
#endif
	if (file_ != nullptr)
		std::setvbuf(file_, nullptr, _IOFBF, kOutputBuffer);
	return file_ != nullptr;
}

bool OutputFile::Write(const unsigned char *bytes, std::size_t size)
{
	return size == 0 || std::fwrite(bytes, 1, size, file_) == size;
}

bool OutputFile::Finish()
{
	if (file_ == stdout)
		return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
	const bool written = std::fclose(file_) == 0;
	file_ = nullptr;
	if (inPlace_)
		return written;
	std::error_code error;
	if (written)
		std::filesystem::rename(temporary_, target_, error);
	if (!written || error) {
		Discard();
		return false;
	}
	gTemporary[0] = '\0';
	return true;
}
