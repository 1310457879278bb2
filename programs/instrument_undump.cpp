// instrument-undump: the bytes of a saved console session's replies, from
// their dump lines; with --block, the payload of an IEEE 488.2 block (a
// screenshot, a waveform), its length checked.
//
//   printf ':DISP:DATA?\nexit\n' | instrument-console > shot.txt
//   instrument-undump --reply -1 --block -o shot.png shot.txt
//
// The input is read as a stream, a line at a time: memory holds the reply
// being read (with --reply -N, the last N), never the session. Each reply
// is written once it is complete and checked, whole or not at all; with
// --reply, once the whole input is read. With -o the file appears only when
// the run is complete.
//
// Exit status: 0 done; 1 the input holds no such reply, or no such block;
// 2 a usage error, a damaged dump line (FILE:LINE: what), or a file that
// cannot be read or written.
#include "dump_reader.h"
#include "input_lines.h"
#include "output_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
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

// Says that the output failed, with errno's reason; the exit status.
int CannotBeWritten(const OutputFile &output)
{
	std::fprintf(stderr, "instrument-undump: %s: cannot be written: %s\n", output.Name().c_str(),
	             std::strerror(errno));
	return kExitBadInput;
}

// The replies as their dump lines come, and what is written of them: every
// reply once it has ended (the next begins, or the input ends) and is
// checked, or only the one --reply names, once the input has ended. A
// reply is written whole or not at all.
class Replies {
public:
	Replies(long number, bool block, OutputFile &output) : number_(number), block_(block), output_(output) {}

	// The bytes of the next dump line. False when writing failed.
	bool Take(const DumpLine &line)
	{
		if (line.startsReply && !StartReply())
			return false;
		if (kept_ != nullptr)
			kept_->insert(kept_->end(), line.bytes, line.bytes + line.count);
		return true;
	}

	// Why Take failed: its exit status.
	int Status() const { return status_; }

	// The input has ended: what is left to write is written. The exit status.
	int End()
	{
		if (count_ == 0) {
			std::fputs("instrument-undump: no dump lines in the input\n", stderr);
			return kExitNotFound;
		}
		if (number_ == 0)
			return Emit(count_, current_) ? kExitDone : status_;
		const long index = number_ > 0 ? number_ : count_ + number_ + 1;  // 1 the first
		if (index < 1 || index > count_) {
			std::fprintf(stderr, "instrument-undump: no reply %ld: the input holds %ld\n", number_, count_);
			return kExitNotFound;
		}
		return Emit(index, number_ > 0 ? current_ : last_.front()) ? kExitDone : status_;
	}

private:
	bool StartReply()
	{
		if (number_ == 0 && count_ > 0 && !Emit(count_, current_))
			return false;
		++count_;
		kept_ = nullptr;
		if (number_ == 0) {
			current_.clear();
			kept_ = &current_;
		} else if (number_ > 0) {
			if (count_ == number_)
				kept_ = &current_;
		} else {
			// The last -number_ replies, the oldest first.
			if (last_.size() == static_cast<std::size_t>(-number_)) {
				last_.push_back(std::move(last_.front()));
				last_.pop_front();
				last_.back().clear();
			} else {
				last_.emplace_back();
			}
			kept_ = &last_.back();
		}
		return true;
	}

	// Writes the reply numbered `index` (1 the first), or with --block its
	// payload once checked.
	bool Emit(long index, const std::vector<unsigned char> &reply)
	{
		std::size_t begin = 0, size = reply.size();
		std::string why;
		if (block_ && !BlockPayload(reply, begin, size, why)) {
			// Every reply is taken without --reply, and a console session's
			// first is the start-up status bytes.
			std::fprintf(stderr, "instrument-undump: reply %ld: %s%s\n", index, why.c_str(),
			             number_ == 0 && index == 1 ? "; --reply N takes one reply (-1 the last)" : "");
			status_ = kExitNotFound;
			return false;
		}
		return Write(reply.data() + begin, size);
	}

	bool Write(const unsigned char *bytes, std::size_t size)
	{
		if (output_.Write(bytes, size))
			return true;
		status_ = CannotBeWritten(output_);
		return false;
	}

	const long number_;  // 0: every reply
	const bool block_;
	OutputFile &output_;
	long count_ = 0;  // replies begun
	std::vector<unsigned char> current_;  // the reply being read, or the one --reply N names
	std::deque<std::vector<unsigned char>> last_;  // --reply -N: the last N replies
	std::vector<unsigned char> *kept_ = nullptr;  // where the bytes of the reply being read go
	int status_ = kExitDone;  // why Take or End failed
};

// Reads one input into `replies`: kExitDone, or the status it ends with.
int ReadInput(const std::string &file, Replies &replies)
{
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
	InputLines lines(in);
	DumpLines reader;
	int status = kExitDone;
	const char *text = nullptr;
	std::size_t length = 0;
	DumpLine line;
	while (status == kExitDone && lines.Next(text, length)) {
		switch (reader.Read(text, length, line)) {
		case DumpLines::Kind::Damaged:
			std::fprintf(stderr, "%s:%zu: %s\n", name.c_str(), reader.Error().line,
			             reader.Error().what.c_str());
			status = kExitBadInput;
			break;
		case DumpLines::Kind::Dump:
			if (!replies.Take(line))
				status = replies.Status();  // the reason is said
			break;
		case DumpLines::Kind::Other:
			break;
		}
	}
	if (status == kExitDone && lines.Failed()) {
		std::fprintf(stderr, "instrument-undump: %s: cannot be read: %s\n", name.c_str(),
		             std::strerror(lines.Errno()));
		status = kExitBadInput;
	}
	if (!standardInput)
		std::fclose(in);
	return status;
}

}  // namespace

int main(int argc, char **argv)
{
	long replyNumber = 0;  // 0: every reply
	bool block = false;
	std::string outputPath;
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
			// LONG_MIN has no positive counterpart to count back with.
			if (*argv[i] == '\0' || *end != '\0' || errno != 0 || replyNumber == 0 ||
			    replyNumber == LONG_MIN)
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

	OutputFile output(outputPath);
	if (!output.Open())
		return CannotBeWritten(output);
	Replies replies(replyNumber, block, output);
	for (const std::string &file : files) {
		const int status = ReadInput(file, replies);
		if (status != kExitDone)
			return status;
	}
	const int status = replies.End();
	if (status != kExitDone)
		return status;
	if (!output.Finish())
		return CannotBeWritten(output);
	return kExitDone;
}
