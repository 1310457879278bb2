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
	const std::size_t got = Read(buffer_.data() + end_, buffer_.size() - end_);
	end_ += got;
	if (got == 0) {
		ended_ = true;
		failed_ = std::ferror(in_) != 0;
		errno_ = errno;
	}
	return got > 0;
}

namespace {

constexpr std::size_t kRawChunk = 1 << 16;

void AppendUtf8(std::string &out, unsigned code)
{
	if (code < 0x80) {
		out += static_cast<char>(code);
	} else if (code < 0x800) {
		out += static_cast<char>(0xC0 | code >> 6);
		out += static_cast<char>(0x80 | (code & 0x3F));
	} else if (code < 0x10000) {
		out += static_cast<char>(0xE0 | code >> 12);
		out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
		out += static_cast<char>(0x80 | (code & 0x3F));
	} else {
		out += static_cast<char>(0xF0 | code >> 18);
		out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
		out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
		out += static_cast<char>(0x80 | (code & 0x3F));
	}
}

}  // namespace

// The encoding, from the input's first bytes: a byte order mark, or, for
// UTF-16 without one, a NUL beside the first character (a dump line, or
// any text, starts with one that is not NUL).
void InputLines::Decide(std::string &first)
{
	const auto at = [&first](std::size_t i) {
		return i < first.size() ? static_cast<unsigned char>(first[i]) : 0x100u;
	};
	if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
		encoding_ = Encoding::Utf8;
		first.erase(0, 3);
	} else if (at(0) == 0xFF && at(1) == 0xFE) {
		encoding_ = Encoding::Utf16Le;
		first.erase(0, 2);
	} else if (at(0) == 0xFE && at(1) == 0xFF) {
		encoding_ = Encoding::Utf16Be;
		first.erase(0, 2);
	} else if (at(0) != 0 && at(0) < 0x80 && at(1) == 0) {
		encoding_ = Encoding::Utf16Le;
	} else if (at(0) == 0 && at(1) != 0 && at(1) < 0x80) {
		encoding_ = Encoding::Utf16Be;
	} else {
		encoding_ = Encoding::Utf8;
	}
}

// UTF-16 units to UTF-8; a lone surrogate becomes U+FFFD, which no dump
// line holds.
void InputLines::Decode(const unsigned char *raw, std::size_t size)
{
	for (std::size_t i = 0; i < size; ++i) {
		if (oddByte_ < 0) {
			oddByte_ = raw[i];
			continue;
		}
		const auto first = static_cast<unsigned>(oddByte_), second = static_cast<unsigned>(raw[i]);
		oddByte_ = -1;
		const unsigned unit = encoding_ == Encoding::Utf16Le ? first | second << 8 : first << 8 | second;
		if (unit >= 0xD800 && unit < 0xDC00) {
			if (highSurrogate_ != 0)
				AppendUtf8(decoded_, 0xFFFD);
			highSurrogate_ = unit;
			continue;
		}
		if (unit >= 0xDC00 && unit < 0xE000 && highSurrogate_ != 0) {
			AppendUtf8(decoded_, 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00));
			highSurrogate_ = 0;
			continue;
		}
		if (highSurrogate_ != 0)
			AppendUtf8(decoded_, 0xFFFD);
		highSurrogate_ = 0;
		AppendUtf8(decoded_, unit >= 0xDC00 && unit < 0xE000 ? 0xFFFD : unit);
	}
}

std::size_t InputLines::Read(char *into, std::size_t room)
{
	while (decoded_.empty()) {
		if (encoding_ == Encoding::Utf8)
			return std::fread(into, 1, room, in_);  // as it is
		std::string raw(kRawChunk, '\0');
		raw.resize(std::fread(raw.data(), 1, raw.size(), in_));
		if (raw.empty()) {
			if (oddByte_ >= 0 || highSurrogate_ != 0)
				AppendUtf8(decoded_, 0xFFFD);  // cut short in a character
			oddByte_ = -1, highSurrogate_ = 0;
			if (decoded_.empty())
				return 0;
			break;
		}
		if (encoding_ == Encoding::Undecided) {
			Decide(raw);
			if (encoding_ == Encoding::Utf8) {
				decoded_ = std::move(raw);
				break;
			}
		}
		Decode(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
	}
	const std::size_t count = std::min(room, decoded_.size());
	std::memcpy(into, decoded_.data(), count);
	decoded_.erase(0, count);
	return count;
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
