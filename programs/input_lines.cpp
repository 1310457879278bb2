#include "input_lines.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

InputLines::InputLines(std::FILE *in, std::size_t bufferSize) : in_(in), buffer_(std::max(bufferSize, kKeptOfLongLine))
{
}

// Reads more after the unread bytes, which move to the front first.
bool InputLines::Fill()
{
	if (ended_)
		return false;
	if (begin_ > 0) {
		std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
		end_ -= begin_;
		begin_ = 0;
	}
	if (end_ == buffer_.size()) {
		// A line that fills the buffer: keep its start, count the rest.
		if (longLength_ == 0)
			longStart_.assign(buffer_.begin(), buffer_.begin() + kKeptOfLongLine);
		longLength_ += end_;
		longLast_ = buffer_[end_ - 1];
		end_ = 0;
	}
	errno = 0;
	const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, in_);
	end_ += got;
	if (got == 0) {
		ended_ = true;
		failed_ = std::ferror(in_) != 0;
		errno_ = errno;
	}
	return got > 0;
}

bool InputLines::Next(const char *&text, std::size_t &length)
{
	for (;;) {
		const void *found = std::memchr(buffer_.data() + begin_, '\n', end_ - begin_);
		if (found == nullptr && Fill())
			continue;
		if (found == nullptr && begin_ == end_ && longLength_ == 0)
			return false;  // the end, after a line feed or at once
		// A line, ended by a line feed or by the end of the input.
		const std::size_t stop = found != nullptr
		        ? static_cast<std::size_t>(static_cast<const char *>(found) - buffer_.data())
		        : end_;
		const std::size_t size = stop - begin_;
		if (longLength_ == 0) {
			text = buffer_.data() + begin_;
			length = size;
			if (length > 0 && text[length - 1] == '\r')
				--length;
		} else {
			text = longStart_.data();
			length = longLength_ + size;
			if ((size > 0 ? buffer_[stop - 1] : longLast_) == '\r')
				--length;
			longLength_ = 0;
		}
		begin_ = found != nullptr ? stop + 1 : stop;
		return true;
	}
}
