#include "trace_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ReadAvailable(int descriptor)
{
	std::string text;
	char buffer[65536];
	ssize_t got = 0;
	while ((got = read(descriptor, buffer, sizeof buffer)) > 0)
		text.append(buffer, static_cast<std::size_t>(got));
	return text;
}

// A reader that stops reading: what the pipe cannot take at once is
// dropped and counted, never waited for, and the count comes first once
// the reader takes lines again.
TEST(TraceFile, ALineThatCannotBeWrittenAtOnceIsDroppedAndCounted)
{
	int ends[2];
	ASSERT_EQ(pipe(ends), 0);
	ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
	ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
	{
		TraceFile trace(ends[1]);
		const std::string line = std::string(99, 'x') + "\n";
		std::size_t offered = 0;
		for (; trace.Dropped() == 0; ++offered)
			trace.Write(line);  // never blocks: the pipe fills, then lines are dropped
		for (int i = 0; i < 9; ++i, ++offered)
			trace.Write(line);
		EXPECT_GT(trace.Dropped(), 0u);
		// The reader takes what the pipe holds, and then what comes next.
		// Every line it reads is whole (one the pipe took in part is
		// finished first): a line offered, or a count of lines dropped; the
		// two add up to what was offered, and the next line comes last.
		std::string read = ReadAvailable(ends[0]);
		trace.Write("next\n");
		read += ReadAvailable(ends[0]);
		ASSERT_TRUE(read.ends_with("\nnext\n"));
		std::size_t accounted = 0;
		std::size_t counts = 0;
		for (std::size_t at = 0, end; (end = read.find('\n', at)) != std::string::npos; at = end + 1) {
			const std::string got = read.substr(at, end + 1 - at);
			char *words = nullptr;
			if (got == line) {
				++accounted;
			} else if (got.starts_with("# ")) {
				const unsigned long dropped = std::strtoul(got.c_str() + 2, &words, 10);
				EXPECT_EQ(std::string(words),
				          std::string(dropped == 1 ? " line" : " lines") +
				                  " dropped: the trace's reader did not take them in time\n");
				accounted += dropped;
				++counts;
			} else {
				EXPECT_EQ(got, "next\n");
			}
		}
		EXPECT_EQ(accounted, offered);
		EXPECT_GE(counts, 1u);
		EXPECT_EQ(trace.Dropped(), 0u);
	}
	EXPECT_EQ(ReadAvailable(ends[0]), "");
	close(ends[0]);
}

TEST(TraceFile, AFifoWithoutAReaderIsNoTraceAndADirectoryIsSaidToBeOne)
{
	char folder[] = "/tmp/trace_file_test.XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	const std::string fifo = std::string(folder) + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	EXPECT_EQ(TraceFile::Open(fifo), nullptr);  // at once, not waiting for a reader
	EXPECT_EQ(errno, ENXIO);
	EXPECT_EQ(TraceFile::Problem(fifo), "");  // whether a program reads it is seen only when the console opens it
	EXPECT_EQ(TraceFile::Open(folder), nullptr);
	EXPECT_EQ(TraceFile::Problem(folder), "it is a directory");
	EXPECT_EQ(TraceFile::Problem(std::string(folder) + "/new.txt"), "");
	EXPECT_EQ(TraceFile::Problem(fifo + "/new.txt"), "it cannot be written: Not a directory");
	unlink(fifo.c_str());
	rmdir(folder);
}

}  // namespace
