// instrument-sim: runs an unmodified libusb program beside simulated USBTMC
// instruments, as umockdev-run would, with devices whose behaviour we choose.
//
//   instrument-sim [--device [DEVICE OPTION]...]... [--replay TRACE]... [--log FILE] -- PROGRAM [ARGS...]
//
// Each --device adds an instrument on bus 1 (/dev/bus/usb/001/002, 003, ...),
// described by the options after it: the device model's table
// (device_options.h), which --help prints. Each --replay adds one played
// back from a wire trace (replayed_device.h).
//
// The bus is made readable to every user, so that a test can run the
// program as another user and meet a node it may not open. With no device
// the program sees a system without USB devices. The program inherits
// standard input, output and error, and runs with umockdev's preload
// library; instrument-sim exits with its exit status. With --log, what the
// devices saw is written to FILE, each line prefixed with the device's
// number when there are several.
#include "usbtmc_ioctl_device.h"

#include <dlfcn.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kPreload[] = "libumockdev-preload.so.0";
constexpr int kFirstDevnum = 2;  // 1 is the root hub's

// Folders and sockets (umockdev's ioctl and event channels) open to every
// user, down from `path`.
bool OpenToEveryone(const std::string &path)
{
	GStatBuf status;
	if (g_lstat(path.c_str(), &status) != 0)
		return false;
	if (S_ISSOCK(status.st_mode))
		return g_chmod(path.c_str(), 0777) == 0;
	if (!S_ISDIR(status.st_mode))
		return true;
	if (g_chmod(path.c_str(), 0777) != 0)
		return false;
	GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
	if (dir == nullptr)
		return false;
	bool ok = true;
	while (const gchar *name = g_dir_read_name(dir))
		ok = OpenToEveryone(path + "/" + name) && ok;
	g_dir_close(dir);
	return ok;
}

constexpr char kUsage[] = "usage: instrument-sim [--device [DEVICE OPTION]...]... [--replay TRACE]... [--log FILE] -- "
                          "PROGRAM [ARGS...]\n";

int Usage(const std::string &error)
{
	std::fprintf(stderr, "instrument-sim: %s\n%sinstrument-sim --help lists the options\n", error.c_str(), kUsage);
	return 2;
}

void Help()
{
	std::printf("%s\n"
	            "Runs PROGRAM with simulated USBTMC instruments attached, as libusb sees them.\n\n"
	            "  --replay TRACE\n      an instrument played back from a wire trace (INSTRUMENT_USB_TRACE): "
	            "its\n      descriptors, strings and answers as recorded; where PROGRAM departs from\n"
	            "      the recording, the device stalls, and says at which line of TRACE\n"
	            "  --log FILE\n      what the devices saw, a line each, written to FILE when PROGRAM ends\n"
	            "  --help\n      this text\n\n"
	            "%s",
	            kUsage, DeviceOptionsHelp(kOnLinux).c_str());
}

// instrument-sim runs under umockdev's preload library itself, as umockdev's
// own test programs do: its uevents for a device unplugged and plugged
// back in are sent through libudev, which must see the testbed's sysfs.
void RunUnderPreload(char **argv)
{
	const char *preloaded = std::getenv("LD_PRELOAD");
	if (preloaded != nullptr && std::strstr(preloaded, kPreload) != nullptr)
		return;
	const std::string preload =
	        preloaded != nullptr && *preloaded != '\0' ? std::string(preloaded) + ":" + kPreload : kPreload;
	setenv("LD_PRELOAD", preload.c_str(), 1);
	execv("/proc/self/exe", argv);
	std::perror("instrument-sim: cannot run under umockdev's preload library");
	std::exit(2);
}

// A wire trace read for --replay; null, with the error, where it cannot be.
std::shared_ptr<const TraceRecording> Recording(const std::string &path, std::string &error)
{
	std::ifstream file(path, std::ios::binary);
	if (!file) {
		error = std::string("cannot be read: ") + std::strerror(errno);
		return nullptr;
	}
	std::ostringstream text;
	text << file.rdbuf();
	TraceReadResult read = ReadTrace(text.str());
	if (!read.recording) {
		error = read.error;
		return nullptr;
	}
	return std::make_shared<const TraceRecording>(std::move(*read.recording));
}

// The bench the program runs on: the testbed and the devices on it, gone
// with it.
struct Bench {
	// Creates a testbed directory under $TMPDIR and sets UMOCKDEV_DIR.
	UMockdevTestbed *testbed = umockdev_testbed_new();
	std::vector<UsbtmcIoctlDevice *> attached;

	Bench() = default;
	Bench(const Bench &) = delete;
	Bench &operator=(const Bench &) = delete;
	~Bench()
	{
		g_object_unref(testbed);  // removes the testbed directory
		for (UsbtmcIoctlDevice *device : attached)
			UsbtmcIoctlDeviceFree(device);
	}
};

// What the devices saw, each line prefixed with the device's number when
// there are several.
void WriteLog(const char *path, const std::vector<UsbtmcIoctlDevice *> &attached)
{
	std::FILE *log = std::fopen(path, "w");
	if (log == nullptr) {
		std::fprintf(stderr, "instrument-sim: cannot write the log %s: %s\n", path, std::strerror(errno));
		return;
	}
	for (std::size_t d = 0; d < attached.size(); ++d) {
		std::string text = UsbtmcIoctlDeviceLog(attached[d]);
		if (attached.size() > 1) {
			const std::string prefix = std::to_string(d + 1) + ": ";
			for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
				text.insert(at, prefix);
		}
		std::fputs(text.c_str(), log);
	}
	std::fclose(log);
}

// The program runs in the foreground: Ctrl-C reaches it as it reaches us
// (from the terminal), and it decides how to end. A signal sent to us alone
// (kill, a timeout) is passed on. Either way we wait for it, and then take
// the bench down.
volatile sig_atomic_t gProgram = 0;
volatile sig_atomic_t gSignalled = 0;

void PassOn(int signal, siginfo_t *info, void *)
{
	if (info->si_code > 0)  // the kernel's: the terminal sent it to the program too
		return;
	gSignalled = signal;
	if (gProgram != 0)
		kill(static_cast<pid_t>(gProgram), signal);
}

void PassSignalsToTheProgram()
{
	struct sigaction action = {};
	action.sa_sigaction = PassOn;
	action.sa_flags = SA_SIGINFO;
	sigemptyset(&action.sa_mask);
	for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char **argv)
{
	const std::vector<std::string> words(argv + 1, argv + argc);
	if (!words.empty() && words[0] == "--help") {
		Help();
		return 0;
	}
	RunUnderPreload(argv);
	// The loader says it skipped a preload it cannot find, and goes on.
	if (dlopen(kPreload, RTLD_NOW | RTLD_NOLOAD) == nullptr) {
		std::fprintf(stderr,
		             "instrument-sim: umockdev's preload library (%s) is not installed: "
		             "apt-get install umockdev\n",
		             kPreload);
		return 2;
	}
	const char *logPath = nullptr;
	std::vector<std::shared_ptr<const TraceRecording>> replays;
	ParsedDevices parsed;
	while (ParseDeviceOptions(words, kOnLinux, parsed) && parsed.next + 1 < words.size() &&
	       (words[parsed.next] == "--log" || words[parsed.next] == "--replay")) {
		if (words[parsed.next] == "--log") {
			logPath = argv[parsed.next + 2];
		} else {
			std::string error;
			std::shared_ptr<const TraceRecording> recording = Recording(words[parsed.next + 1], error);
			if (!recording) {
				std::fprintf(stderr, "instrument-sim: --replay %s: %s\n",
				             words[parsed.next + 1].c_str(), error.c_str());
				return 2;
			}
			replays.push_back(recording);
		}
		parsed.next += 2;
	}
	if (!parsed.error.empty())
		return Usage(parsed.error);
	const std::size_t at = parsed.next;
	if (at >= words.size() || words[at] != "--")
		return Usage(at < words.size() ? "unknown option " + words[at] : "no -- PROGRAM to run");
	if (at + 1 >= words.size())
		return Usage("no PROGRAM after --");
	char **program = argv + at + 2;
	std::vector<UsbtmcIoctlDeviceOptions> devices;
	for (const DeviceOptions &described : parsed.devices) {
		UsbtmcIoctlDeviceOptions device;
		static_cast<DeviceOptions &>(device) = described;
		device.devnum = kFirstDevnum + static_cast<int>(devices.size());
		if (device.port.empty())
			device.port = std::to_string(devices.size() + 1);
		devices.push_back(device);
	}
	for (const std::shared_ptr<const TraceRecording> &recording : replays) {
		UsbtmcIoctlDeviceOptions device;
		device.devnum = kFirstDevnum + static_cast<int>(devices.size());
		device.port = std::to_string(devices.size() + 1);
		device.serial = recording->serial;
		device.replay = recording;
		devices.push_back(device);
	}

	// The testbed folder (under $TMPDIR) goes when the bench does, however
	// it ends: a program that fails, a device that cannot be attached, or
	// Ctrl-C, which ends the program first.
	Bench bench;
	GError *error = nullptr;
	for (const UsbtmcIoctlDeviceOptions &options : devices) {
		bench.attached.push_back(UsbtmcIoctlDeviceNew(options));
		if (!UsbtmcIoctlDeviceAttach(bench.attached.back(), bench.testbed, &error)) {
			std::fprintf(stderr, "instrument-sim: cannot attach a device: %s\n", error->message);
			g_error_free(error);
			return 2;
		}
	}
	gchar *root = umockdev_testbed_get_root_dir(bench.testbed);
	const bool opened = OpenToEveryone(root);
	g_free(root);
	if (!opened) {
		std::fprintf(stderr, "instrument-sim: cannot open the simulated bus to every user\n");
		return 2;
	}
	for (UsbtmcIoctlDevice *device : bench.attached) {
		if (!UsbtmcIoctlDeviceSetNodeMode(device, bench.testbed)) {
			std::fprintf(stderr, "instrument-sim: cannot set a device node's mode\n");
			return 2;
		}
	}

	gchar **environment = g_get_environ();
	const gchar *preloaded = g_environ_getenv(environment, "LD_PRELOAD");
	gchar *preload = preloaded != nullptr && *preloaded != '\0' ? g_strconcat(preloaded, ":", kPreload, nullptr)
	                                                            : g_strdup(kPreload);
	environment = g_environ_setenv(environment, "LD_PRELOAD", preload, TRUE);
	g_free(preload);

	PassSignalsToTheProgram();
	GPid child = 0;
	const gboolean ran = g_spawn_async(nullptr, program, environment,
	                                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN |
	                                                            G_SPAWN_DO_NOT_REAP_CHILD),
	                                   nullptr, nullptr, &child, &error);
	g_strfreev(environment);
	if (!ran) {
		std::fprintf(stderr, "instrument-sim: cannot run %s: %s\n", program[0], error->message);
		g_error_free(error);
		return 127;
	}
	gProgram = child;
	if (gSignalled != 0)
		kill(child, gSignalled);
	int status = 0;
	while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
	}
	gProgram = 0;
	if (logPath != nullptr)
		WriteLog(logPath, bench.attached);
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	std::fprintf(stderr, "instrument-sim: %s was killed by signal %d\n", program[0], WTERMSIG(status));
	return 128 + WTERMSIG(status);
}
