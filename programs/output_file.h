// Where instrument-undump writes: standard output, or a file that takes its
// name only once complete, so that a run that fails, or is ended by any
// signal, leaves what was there before. The file ends up as a shell's
// redirect would leave it: a new one with the mode that the umask gives, an
// existing one with its own mode, and through a symbolic link the link's
// target is written. What is no regular file (a device, a FIFO, what
// /dev/stdout stands for; on Windows NUL, CON, a named pipe) is opened and
// written where it is, as a redirect writes it, and as standard output is
// written.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

class OutputFile {
public:
	// Empty `path`: standard output, in binary.
	explicit OutputFile(std::string path);
	~OutputFile();
	OutputFile(const OutputFile &) = delete;
	OutputFile &operator=(const OutputFile &) = delete;

	// False with errno set when the file cannot be made.
	bool Open();
	bool Write(const unsigned char *bytes, std::size_t size);
	// Puts the file in place; false (and nothing left behind) on failure.
	bool Finish();
	// The name for messages: the path, or "standard output".
	std::string Name() const;

private:
	void Discard();

	std::string path_;
	std::string target_;  // the file the path leads to, through any links
	std::string temporary_;
	std::FILE *file_ = nullptr;
	bool inPlace_ = false;  // no temporary file: written where it is
};
