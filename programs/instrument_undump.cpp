// instrument-undump: the bytes of a saved console session's replies, from
// their dump lines; with --block, the payload of an IEEE 488.2 block (a
// screenshot, a waveform), its length checked.
//
//   printf ':DISP:DATA?\nexit\n' | instrument-console > shot.txt
//   instrument-undump --reply -1 --block -o shot.png shot.txt
//
// Exit status: 0 done; 1 the input holds no such reply, or no such block;
// 2 a usage error, a damaged dump line (FILE:LINE: what), or a file that
// cannot be read or written. With -o, the output appears only when it is
// complete: a failed run leaves nothing behind.
#include "dump_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr int kExitDone = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitBadInput = 2;

constexpr char kUsage[] = "usage: instrument-undump [--reply N] [--block] [-o FILE] [FILE...]\n"
                          "Turns the dump lines of a saved instrument-console session back into bytes;\n"
                          "other lines (typed commands, messages) are skipped. With no FILE, or -,\n"
                          "reads standard input.\n"
                          "  --reply N  only the Nth reply (1 the first, -1 the last); a reply starts\n"
                          "             where the offset goes back to 000000\n"
                          "  --block    only the payload of the IEEE 488.2 definite-length block that\n"
                          "             starts each reply (# digit length payload), its length checked\n"
                          "  -o FILE    write to FILE, which appears only once complete\n"
                          "Exit status: 0 done, 1 no such reply or block, 2 a usage error or a damaged\n"
                          "dump line. See instrument-undump(1).\n";

int Usage(const std::string &problem)
{
	std::fprintf(stderr, "instrument-undump: %s\n%s", problem.c_str(), kUsage);
	return kExitBadInput;
}

// The whole input, read straight into one buffer (a file's size is known
// beforehand; standard input grows it as it comes).
bool ReadAll(std::FILE *in, std::vector<char> &text)
{
	constexpr std::size_t kChunk = 1 << 16;
	if (std::fseek(in, 0, SEEK_END) == 0) {
		const long size = std::ftell(in);
		std::rewind(in);
		if (size > 0)
			text.reserve(static_cast<std::size_t>(size) + 1);
	}
	std::size_t used = 0;
	for (;;) {
		if (used == text.size())
			text.resize(std::max(text.capacity(), used + kChunk));
		const std::size_t got = std::fread(text.data() + used, 1, text.size() - used, in);
		if (got == 0)
			break;
		used += got;
	}
	text.resize(used);
	return std::ferror(in) == 0;
}

// Writes to a file that takes the name asked for only once complete.
class Output {
public:
	explicit Output(const char *path) : path_(path != nullptr ? path : "") {}
	~Output()
	{
		if (file_ != nullptr && file_ != stdout) {
			std::fclose(file_);
			std::remove(temporary_.c_str());
		}
	}
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;

	bool Open()
	{
		if (path_.empty()) {
#ifdef _WIN32
			_setmode(_fileno(stdout), _O_BINARY);  // the bytes as they are: no CR before LF
#endif
			file_ = stdout;
			return true;
		}
		const std::filesystem::path target(path_);
		const std::string stem =
		        (target.has_parent_path() ? target.parent_path() / "." : std::filesystem::path(".")).string() +
		        "/." + target.filename().string() + ".part";
#ifdef _WIN32
		for (int attempt = 0; attempt < 100 && file_ == nullptr; ++attempt) {
			temporary_ = stem + std::to_string(attempt);
			const int fd = _open(temporary_.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, 0644);
			if (fd >= 0)
				file_ = _fdopen(fd, "wb");
		}
#else
		std::vector<char> name(stem.begin(), stem.end());
		const char suffix[] = "XXXXXX";
		name.insert(name.end(), suffix, suffix + sizeof suffix);
		const int fd = mkstemp(name.data());
		if (fd >= 0) {
			temporary_ = name.data();
			file_ = fdopen(fd, "wb");
		}
#endif
		return file_ != nullptr;
	}

	bool Write(const unsigned char *bytes, std::size_t size)
	{
		return size == 0 || std::fwrite(bytes, 1, size, file_) == size;
	}

	// Puts the file in place; false (and nothing left behind) on failure.
	bool Finish()
	{
		if (file_ == stdout)
			return std::fflush(stdout) == 0;
		const bool written = std::fclose(file_) == 0;
		file_ = nullptr;
		std::error_code error;
		if (written)
			std::filesystem::rename(temporary_, path_, error);
		if (!written || error) {
			std::remove(temporary_.c_str());
			return false;
		}
		return true;
	}

	const std::string &Path() const
	{
		return path_;
	}

private:
	std::string path_;
	std::string temporary_;
	std::FILE *file_ = nullptr;
};

}  // namespace

int main(int argc, char **argv)
{
	long replyNumber = 0;  // 0: every reply
	bool block = false;
	const char *outputPath = nullptr;
	std::vector<std::string> files;
	for (int i = 1; i < argc; ++i) {
		const std::string argument = argv[i];
		if (argument == "--help" || argument == "-h") {
			std::fputs(kUsage, stdout);
			return kExitDone;
		}
		if (argument == "--reply") {
			if (i + 1 >= argc)
				return Usage("--reply needs a number");
			char *end = nullptr;
			errno = 0;
			replyNumber = std::strtol(argv[++i], &end, 10);
			if (*argv[i] == '\0' || *end != '\0' || errno != 0 || replyNumber == 0)
				return Usage(std::string("--reply takes a number other than 0 (1 the first, -1 the "
				                         "last), not ") +
				             argv[i]);
		} else if (argument == "--block") {
			block = true;
		} else if (argument == "-o") {
			if (i + 1 >= argc || *argv[i + 1] == '\0')
				return Usage("-o needs a file name");
			outputPath = argv[++i];
		} else if (argument.size() > 1 && argument[0] == '-' && argument != "-") {
			return Usage("unknown option " + argument);
		} else {
			files.push_back(argument);
		}
	}
	if (files.empty())
		files.push_back("-");

	// Every file's reader, kept: the replies are read out of them in place.
	std::vector<DumpReader> readers(files.size());
	for (std::size_t f = 0; f < files.size(); ++f) {
		const std::string &file = files[f];
		const bool standardInput = file == "-";
		const std::string name = standardInput ? "(standard input)" : file;
#ifdef _WIN32
		if (standardInput)
			_setmode(_fileno(stdin), _O_BINARY);  // CR LF is read as such, and handled
#endif
		std::FILE *in = standardInput ? stdin : std::fopen(file.c_str(), "rb");
		if (in == nullptr) {
			std::fprintf(stderr, "instrument-undump: %s: %s\n", name.c_str(), std::strerror(errno));
			return kExitBadInput;
		}
		std::vector<char> text;
		const bool read = ReadAll(in, text);
		if (!standardInput)
			std::fclose(in);
		if (!read) {
			std::fprintf(stderr, "instrument-undump: %s: cannot be read\n", name.c_str());
			return kExitBadInput;
		}
		DumpReader &reader = readers[f];
		if (!reader.Text(text.data(), text.size())) {
			std::fprintf(stderr, "%s:%zu: %s\n", name.c_str(), reader.Error().line,
			             reader.Error().what.c_str());
			return kExitBadInput;
		}
	}
	std::vector<std::span<const unsigned char>> replies;
	for (const DumpReader &reader : readers)
		for (std::size_t r = 0; r < reader.ReplyCount(); ++r)
			replies.push_back(reader.Reply(r));

	const long count = static_cast<long>(replies.size());
	if (count == 0) {
		std::fputs("instrument-undump: no dump lines in the input\n", stderr);
		return kExitNotFound;
	}
	long first = 0, last = count - 1;
	if (replyNumber != 0) {
		const long index = replyNumber > 0 ? replyNumber - 1 : count + replyNumber;
		if (index < 0 || index >= count) {
			std::fprintf(stderr, "instrument-undump: no reply %ld: the input holds %ld\n", replyNumber,
			             count);
			return kExitNotFound;
		}
		first = last = index;
	}

	Output output(outputPath);
	if (!output.Open()) {
		std::fprintf(stderr, "instrument-undump: %s: cannot be written: %s\n", output.Path().c_str(),
		             std::strerror(errno));
		return kExitBadInput;
	}
	for (long r = first; r <= last; ++r) {
		const std::span<const unsigned char> reply = replies[static_cast<std::size_t>(r)];
		std::size_t begin = 0, size = reply.size();
		std::string why;
		if (block && !BlockPayload(reply, begin, size, why)) {
			std::fprintf(stderr, "instrument-undump: reply %ld: %s\n", r + 1, why.c_str());
			return kExitNotFound;
		}
		if (!output.Write(reply.data() + begin, size)) {
			std::fprintf(stderr, "instrument-undump: %s: cannot be written\n",
			             outputPath != nullptr ? outputPath : "standard output");
			return kExitBadInput;
		}
	}
	if (!output.Finish()) {
		std::fprintf(stderr, "instrument-undump: %s: cannot be written\n",
		             outputPath != nullptr ? outputPath : "standard output");
		return kExitBadInput;
	}
	return kExitDone;
}
