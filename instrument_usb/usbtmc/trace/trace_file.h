// Where the wire trace goes: a file, or a FIFO that another program reads,
// opened and written without ever blocking, so that the trace never holds
// the session up. A line that cannot be written at once (a reader that
// does not keep up) is dropped and counted; the count is written as a line
// of its own as soon as one can be. A line that a full pipe took in part is
// finished before anything else, so that every line reads whole:
//
//   # 211 lines dropped: the trace's reader did not take them in time
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TraceFile {
public:
	// Opens `path` for appending, making it if need be. Null when it cannot
	// be opened; a FIFO that no program reads cannot be.
	static std::unique_ptr<TraceFile> Open(const std::string &path);
	// Why Open would give no trace for `path`, found without making a file
	// or disturbing a FIFO's reader; empty when it would trace. For
	// instrument-list.
	static std::string Problem(const std::string &path);

	// Takes over `descriptor`, open for writing.
	explicit TraceFile(int descriptor);
	~TraceFile();
	TraceFile(const TraceFile &) = delete;
	TraceFile &operator=(const TraceFile &) = delete;

	// Writes `line` (its line feed included) now, or drops it. An empty
	// line writes only what waits: the rest of a line, the count.
	void Write(const std::string &line);
	std::uint64_t Dropped() const { return dropped_; }

private:
	static std::string Native(const std::string &text);
	bool Send(const std::string &text);

	int descriptor_;
	std::uint64_t dropped_ = 0;  // lines dropped since the count was last written
	std::string pending_;  // the rest of a line the file took in part
};
