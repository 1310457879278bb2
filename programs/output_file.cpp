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
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t kOutputBuffer = 1 << 16;

// The temporary file's name, for the signal handler, which may use nothing
// that allocates.
std::array<char, 4096> gTemporary{};

#ifndef _WIN32
constexpr std::array<int, 3> kEndingSignals = {SIGINT, SIGTERM, SIGHUP};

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
	for (const int signal : kEndingSignals) {
		struct sigaction action = {};
		// A signal the caller ignored (nohup, a background job) stays ignored.
		if (sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
			continue;
		action.sa_handler = RemoveTemporaryAndEnd;
		sigemptyset(&action.sa_mask);
		action.sa_flags = 0;
		sigaction(signal, &action, nullptr);
	}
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
// folder.
std::string FollowLinks(const std::string &path)
{
	namespace fs = std::filesystem;
	fs::path at(path);
	for (int hops = 0; hops < 40; ++hops) {
		std::error_code error;
		if (!fs::is_symlink(fs::symlink_status(at, error)))
			break;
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
	target_ = FollowLinks(path_);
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
	for (const int signal : kEndingSignals)
		sigaddset(&ending, signal);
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
