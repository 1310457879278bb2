// Runs a fuzz target on saved inputs, for builds without libFuzzer: each
// argument is a file or a folder of files. Every input that ever made a
// target fail stays in its corpus, so this replays them all as a test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

void Replay(const std::filesystem::path &path)
{
	std::ifstream file(path, std::ios::binary);
	const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
	LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char **argv)
{
	if (LLVMFuzzerInitialize != nullptr)
		LLVMFuzzerInitialize(&argc, &argv);
	int inputs = 0;
	for (int i = 1; i < argc; ++i) {
		const std::filesystem::path path(argv[i]);
		if (std::filesystem::is_directory(path)) {
			for (const auto &entry : std::filesystem::directory_iterator(path)) {
				if (entry.is_regular_file()) {
					Replay(entry.path());
					++inputs;
				}
			}
		} else {
			Replay(path);
			++inputs;
		}
	}
	std::printf("%d inputs replayed\n", inputs);
	return inputs > 0 ? 0 : 1;
}
