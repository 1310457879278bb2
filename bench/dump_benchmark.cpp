// Measures what dumping the largest reply costs the console, against the
// floor that writing every line on its own sets.
//
//   dump_benchmark <console> <directory of the scripted libInstrumentUsb>
//
// The console prints a reply of 524,288 bytes as 32,768 lines and writes each
// one, so it cannot do better than 32,768 write calls of 73 bytes. The
// benchmark times those bare calls to /dev/null, then the whole console run
// to /dev/null, and the same run with the reply reported as empty (start-up,
// library and exit, but no dump lines). Each figure is the best of several
// rounds. It prints figures only; it passes or fails nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kReplyBytes = 524288;
constexpr int kLines = kReplyBytes / 16;
constexpr int kLineBytes = 73;  // 72 characters and the newline
constexpr int kRounds = 15;

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration duration)
{
	return std::chrono::duration<double, std::milli>(duration).count();
}

double BareWrites()
{
	const int fd = open("/dev/null", O_WRONLY);
	if (fd < 0) {
		std::perror("/dev/null");
		std::exit(1);
	}
	char line[kLineBytes];
	for (char &c : line)
		c = 'x';
	double best = 1e30;
	for (int round = 0; round < kRounds; ++round) {
		const auto start = Clock::now();
		for (int i = 0; i < kLines; ++i)
			if (write(fd, line, sizeof line) != static_cast<ssize_t>(sizeof line))
				std::abort();
		best = std::min(best, Milliseconds(Clock::now() - start));
	}
	close(fd);
	return best;
}

// Runs the console once with its standard streams on /dev/null; returns the
// wall time in milliseconds.
double RunConsole(const char *console, const std::vector<std::string> &environment)
{
	std::vector<char *> envp;
	envp.reserve(environment.size() + 1);
	for (const std::string &variable : environment)
		envp.push_back(const_cast<char *>(variable.c_str()));
	envp.push_back(nullptr);
	char *argv[] = {const_cast<char *>(console), nullptr};

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

	const auto start = Clock::now();
	pid_t pid = 0;
	if (posix_spawn(&pid, console, &actions, nullptr, argv, envp.data()) != 0) {
		std::perror(console);
		std::exit(1);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	const double elapsed = Milliseconds(Clock::now() - start);
	posix_spawn_file_actions_destroy(&actions);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		std::fprintf(stderr, "%s did not end with status 0\n", console);
		std::exit(1);
	}
	return elapsed;
}

double BestConsoleRun(const char *console, const std::string &libraryDirectory, const char *directive)
{
	char scriptPath[] = "/tmp/dump_benchmark_XXXXXX";
	const int fd = mkstemp(scriptPath);
	if (fd < 0 || write(fd, directive, std::char_traits<char>::length(directive)) < 0) {
		std::perror("script");
		std::exit(1);
	}
	close(fd);
	const std::vector<std::string> environment = {
	        "LD_LIBRARY_PATH=" + libraryDirectory,
	        std::string("INSTRUMENT_USB_SCRIPT=") + scriptPath,
	};
	double best = 1e30;
	for (int round = 0; round < kRounds; ++round)
		best = std::min(best, RunConsole(console, environment));
	unlink(scriptPath);
	return best;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: %s <console> <scripted library directory>\n", argv[0]);
		return 2;
	}
	const double floor = BareWrites();
	// The *IDN? query at start-up gets the reply; input is empty, so the
	// console ends right after it. The second script stores the same bytes but
	// reports a length of 0: everything but the dump.
	const double whole = BestConsoleRun(argv[1], argv[2], "read-pattern 524288\n");
	const double withoutDump = BestConsoleRun(argv[1], argv[2], "read-pattern 524288 0\n");
	const double dump = whole - withoutDump;

	std::printf("largest reply: %d bytes, %d dump lines, best of %d rounds\n", kReplyBytes, kLines, kRounds);
	std::printf("  floor, %d bare %d-byte writes to /dev/null  %8.2f ms\n", kLines, kLineBytes, floor);
	std::printf("  console run, reply dumped to /dev/null       %8.2f ms\n", whole);
	std::printf("  console run, same reply reported empty        %8.2f ms\n", withoutDump);
	std::printf("  dump alone (difference)                      %8.2f ms\n", dump);
	std::printf("  ratio dump / floor                           %8.2f   (target 1.05 or less)\n", dump / floor);
	std::printf("  ratio whole run / floor                      %8.2f\n", whole / floor);
	return 0;
}
