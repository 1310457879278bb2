// instrument-plot: the samples of a waveform block (what instrument-undump
// --block gives back) drawn as an SVG picture, which any web browser
// shows: no plotting program needed, on Linux or Windows.
//
//   instrument-plot [--format FORMAT] [-o OUT.svg] WAVE.bin
//
// FORMAT is how the instrument sends a sample: u8 (the default), s8, u16le,
// u16be, s16le or s16be. The picture is a line through every sample; where
// there are more samples than the picture has columns, each column shows
// the lowest and the highest of its samples, so that no peak is lost.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr char kUsage[] = "usage: instrument-plot [--format u8|s8|u16le|u16be|s16le|s16be] [-o OUT.svg] WAVE.bin\n";
// The picture's size and margins in pixels. The margins leave a plot area of 800 - 60 - 20 = 720
// by 300 - 30 - 40 = 230; the left one holds the axis numbers, the top one the title, the bottom
// one the sample count.
constexpr int kWidth = 800, kHeight = 300;
constexpr int kLeft = 60, kRight = 20, kTop = 30, kBottom = 40;  // margins around the plot

// How one sample is laid out. `bytes` is also the step through the file, and `bigEndian` counts
// only where it is 2.
struct Format {
	const char *name;
	int bytes;
	bool isSigned;
	bool bigEndian;
	const char *words;  // for the axis
};
// The first entry is the default: main() starts from kFormats[0], so the order matters.
constexpr Format kFormats[] = {
        {"u8", 1, false, false, "unsigned 8-bit"},        {"s8", 1, true, false, "signed 8-bit"},
        {"u16le", 2, false, false, "unsigned 16-bit LE"}, {"u16be", 2, false, true, "unsigned 16-bit BE"},
        {"s16le", 2, true, false, "signed 16-bit LE"},    {"s16be", 2, true, true, "signed 16-bit BE"},
};

void Help()
{
	std::printf("%s\n"
	            "Draws the samples of a waveform block (instrument-undump --block) as an SVG\n"
	            "picture, which a web browser shows.\n\n"
	            "  --format FORMAT  how a sample is sent: u8 (the default), s8, u16le, u16be,\n"
	            "                   s16le, s16be (signed or unsigned, 8 or 16 bits, either\n"
	            "                   byte order, as the instrument's waveform format says)\n"
	            "  -o OUT.svg       where the picture goes (default: WAVE.bin.svg)\n"
	            "  --help           this text\n",
	            kUsage);
}

// Returns the exit status 2, so that main() can end with `return Usage(...)`; a file that cannot
// be read or written gives 1 instead.
int Usage(const std::string &error)
{
	std::fprintf(stderr, "instrument-plot: %s\n%s", error.c_str(), kUsage);
	return 2;
}

// Reads `format.bytes` bytes from `at`; the caller makes sure they are there. For the bytes FE FF,
// s16le makes 0xFFFE, which the cast to short turns into -2, while u16be makes 0xFEFF, 65279.
long Sample(const unsigned char *at, const Format &format)
{
	if (format.bytes == 1)
		return format.isSigned ? static_cast<signed char>(at[0]) : at[0];
	const unsigned first = at[0], second = at[1];
	const unsigned value = format.bigEndian ? (first << 8 | second) : (second << 8 | first);
	return format.isSigned ? static_cast<short>(value) : static_cast<long>(value);
}

// Makes text fit for XML. Control bytes other than tab are dropped, as XML 1.0 has no place for
// them; the unsigned cast keeps UTF-8 bytes from 0x80 up, which a signed char would show as
// negative.
std::string Escaped(const std::string &text)
{
	std::string out;
	for (const char c : text) {
		if (c == '&')
			out += "&amp;";
		else if (c == '<')
			out += "&lt;";
		else if (c == '>')
			out += "&gt;";
		else if (c == '"')
			out += "&quot;";
		else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
			out += c;
	}
	return out;
}

std::string Svg(const std::vector<long> &samples, const Format &format, const std::string &title)
{
	// The axis spans the whole range of the format, not that of the data, so pictures in the same
	// format share one scale.
	const long low = format.isSigned ? (format.bytes == 1 ? -128 : -32768) : 0;
	const long high = format.isSigned ? (format.bytes == 1 ? 127 : 32767) : (format.bytes == 1 ? 255 : 65535);
	const double plotWidth = kWidth - kLeft - kRight, plotHeight = kHeight - kTop - kBottom;
	// Spreads the indexes from the left edge, 60, to the right edge, 780. A lone sample goes in
	// the middle, at 420, since dividing by size - 1 would be 0 / 0.
	const auto x = [&](double index) {
		return kLeft + (samples.size() > 1 ? index / static_cast<double>(samples.size() - 1) : 0.5) * plotWidth;
	};
	// SVG counts y downwards, hence the 1.0 minus: `high` lands at 30 and `low` at 260. A u8
	// sample of 128 comes to 144.5.
	const auto y = [&](long value) {
		return kTop + plotHeight * (1.0 - static_cast<double>(value - low) / static_cast<double>(high - low));
	};
	std::string points;
	char point[64];
	const std::size_t columns = static_cast<std::size_t>(plotWidth);
	// Up to 1440 samples are drawn one by one. Beyond that each of the 720 columns holds at least
	// two samples, so the range searched below is never empty and its iterators can be
	// dereferenced.
	if (samples.size() <= 2 * columns) {
		for (std::size_t i = 0; i < samples.size(); ++i) {
			std::snprintf(point, sizeof point, "%.1f,%.1f ", x(static_cast<double>(i)), y(samples[i]));
			points += point;
		}
	} else {
		for (std::size_t column = 0; column < columns; ++column) {
			// One column's `to` is the next one's `from`, so each sample falls in exactly one
			// column. With 1441 samples, column 0 takes 0 and 1, and column 719 takes 1438 to
			// 1440.
			const std::size_t from = column * samples.size() / columns,
			                  to = (column + 1) * samples.size() / columns;
			const auto [least, most] =
			        std::minmax_element(samples.begin() + static_cast<std::ptrdiff_t>(from),
			                            samples.begin() + static_cast<std::ptrdiff_t>(to));
			const double at = kLeft + static_cast<double>(column);
			// Two points at the same x draw an upright stroke from the lowest to the highest
			// sample.
			std::snprintf(point, sizeof point, "%.1f,%.1f %.1f,%.1f ", at, y(*least), at, y(*most));
			points += point;
		}
	}
	char frame[1024];
	// `%%s` comes out as a literal `%s`, the place for the title. A file name of any length is put
	// in afterwards, outside this fixed buffer.
	std::snprintf(frame, sizeof frame,
	              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" "
	              "font-size=\"12\">\n"
	              "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
	              "<rect x=\"%d\" y=\"%d\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"#999\"/>\n"
	              "<text x=\"%d\" y=\"20\" text-anchor=\"middle\">%%s</text>\n"
	              "<text x=\"%d\" y=\"%.0f\" text-anchor=\"end\">%ld</text>\n"
	              "<text x=\"%d\" y=\"%.0f\" text-anchor=\"end\">%ld</text>\n"
	              "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%zu samples, %s</text>\n",
	              kWidth, kHeight, kLeft, kTop, plotWidth, plotHeight, kWidth / 2, kLeft - 6, y(high) + 4, high,
	              kLeft - 6, y(low) + 4, low, kWidth / 2, kHeight - 12, samples.size(), format.words);
	std::string text = frame;
	const std::size_t slot = text.find("%s");
	text.replace(slot, 2, Escaped(title));
	text += "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.5\" points=\"" + points + "\"/>\n</svg>\n";
	return text;
}

}  // namespace

int main(int argc, char **argv)
{
	const Format *format = &kFormats[0];
	std::string out, in;
	for (int i = 1; i < argc; ++i) {
		const std::string argument = argv[i];
		if (argument == "--help" || argument == "-h") {
			Help();
			return 0;
		}
		// Checked before either option steps `i` on, so that argv[++i] stays within the arguments.
		if ((argument == "--format" || argument == "-o") && i + 1 >= argc)
			return Usage(argument + " needs a value");
		if (argument == "--format") {
			const std::string name = argv[++i];
			const auto found = std::find_if(std::begin(kFormats), std::end(kFormats),
			                                [&name](const Format &f) { return name == f.name; });
			if (found == std::end(kFormats))
				return Usage("no sample format is called \"" + name + "\"");
			format = found;
		} else if (argument == "-o") {
			out = argv[++i];
		} else if (!in.empty() || (argument.size() > 1 && argument[0] == '-')) {
			return Usage(argument.size() > 1 && argument[0] == '-' ? "unknown option " + argument
			                                                       : "one WAVE.bin at a time");
		} else {
			in = argument;
		}
	}
	if (in.empty())
		return Usage("no WAVE.bin given");
	if (out.empty())
		out = in + ".svg";
	std::ifstream file(in, std::ios::binary);
	if (!file) {
		std::fprintf(stderr, "instrument-plot: %s: cannot be read: %s\n", in.c_str(), std::strerror(errno));
		return 1;
	}
	// The extra parentheses around the first iterator keep this from being read as a function
	// declaration. Stream buffer iterators take every byte, white space included.
	const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
	                                       std::istreambuf_iterator<char>());
	if (bytes.size() < static_cast<std::size_t>(format->bytes)) {
		std::fprintf(stderr, "instrument-plot: %s holds no samples\n", in.c_str());
		return 1;
	}
	std::vector<long> samples;
	// Only whole samples are taken: 5 bytes of s16le give samples at 0 and 2, and the byte at 4 is
	// left out.
	for (std::size_t at = 0; at + static_cast<std::size_t>(format->bytes) <= bytes.size();
	     at += static_cast<std::size_t>(format->bytes))
		samples.push_back(Sample(bytes.data() + at, *format));
	const std::string name =
	        in.substr(in.find_last_of("/\\") == std::string::npos ? 0 : in.find_last_of("/\\") + 1);
	const std::string svg = Svg(samples, *format, name);
	std::FILE *target = std::fopen(out.c_str(), "wb");
	// The result of fclose counts too, as buffered data may only reach the disk, and fail, there.
	if (target == nullptr || std::fwrite(svg.data(), 1, svg.size(), target) != svg.size() ||
	    std::fclose(target) != 0) {
		std::fprintf(stderr, "instrument-plot: %s: cannot be written: %s\n", out.c_str(), std::strerror(errno));
		return 1;
	}
	std::printf("%s: %zu samples plotted%s\n", out.c_str(), samples.size(),
	            bytes.size() % static_cast<std::size_t>(format->bytes) != 0 ? " (a last odd byte left out)" : "");
	return 0;
}
