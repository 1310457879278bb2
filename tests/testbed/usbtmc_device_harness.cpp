// Runs an unmodified libusb program against simulated USBTMC instruments,
// as umockdev-run would, with devices whose behaviour we choose.
//
//   usbtmc_device_harness [--device [DEVICE OPTION]...]... [--log FILE] -- PROGRAM [ARGS...]
//
// Each --device adds an instrument on bus 1 (/dev/bus/usb/001/002, 003, ...);
// the options after it describe that instrument:
//
//   --personality NAME   how it departs from the class text (default textbook)
//   --packet-size N      bulk wMaxPacketSize: 512 (high speed) or 64 (full speed)
//   --serial TEXT        its serial number string (default SIM0001; empty: none)
//   --serial-on-return TEXT  plugged back in as another instrument, with this
//                        serial number (empty: none), on the same port
//   --port PATH          its port path on bus 1 (default 1, 2, ...)
//   --languages WHAT     what its string descriptor 0 lists: a LANGID in hex
//                        (its strings answer that language alone), short
//                        (none) or stall (string 0 stalls)
//   --stall-on COMMAND   this command (or TRIGGER, the USB488 message) stalls
//                        Bulk-OUT until the host clears it
//   --stale-reply SIZE   a reply of SIZE bytes that an earlier program never
//                        read waits on Bulk-IN
//   --srq-after MS       it requests service (SRQ) this long after it is
//                        powered on (0: at once): the notification waits on
//                        interrupt-IN
//   --notification-bytes N  each interrupt-IN notification padded with
//                        zeros to N bytes, up to its packet size of 8
//   --busy-ms MS         how long a measurement keeps a busy-control-nak
//                        device busy (default 1000)
//   --late-status-ms MS  the notification that answers its first
//                        READ_STATUS_BYTE comes this long after the request
//   --lacks WHAT,...     what it lacks: usb488 (a plain USBTMC interface),
//                        ren (REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT),
//                        trigger, pulse, interrupt (no interrupt-IN endpoint)
//   --held-by WHO        who has the interface at start: usbtmc (the kernel
//                        driver, the default), nobody, or another-program
//   --node-mode MODE     the device node's permissions, in octal (default 0666)
//   --unplug-on COMMAND  unplugged right after it executes this command
//   --unplug-during COMMAND  unplugged while it takes this command
//   --unplug-after-bytes N  unplugged once it has sent N bytes on Bulk-IN
//   --away MS            plugged back in (powered on afresh, with the next
//                        device number) this long after it was unplugged;
//                        -1: never (default 300)
//
// The testbed is made readable to every user, so that a test can run the
// program as another user and meet a node it may not open.
// With no --device the program sees a system without USB devices. The
// program inherits standard input, output and error, and runs with
// umockdev's preload library; the harness exits with its exit status. With
// --log, what the devices saw is written to FILE, each line prefixed with
// the device's number when there are several.
#include "usbtmc_ioctl_device.h"

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int Usage(const char *name)
{
	std::fprintf(stderr,
	             "usage: %s [--device [--personality NAME] [--packet-size N] [--serial TEXT] "
	             "[--port PATH] [--languages WHAT] [--stall-on COMMAND] [--stale-reply SIZE] [--srq-after MS] "
	             "[--notification-bytes N] [--serial-on-return TEXT] [--busy-ms MS] [--late-status-ms MS] "
	             "[--lacks WHAT,...] "
	             "[--held-by WHO] "
	             "[--node-mode MODE] [--unplug-on COMMAND] [--unplug-during COMMAND] [--unplug-after-bytes N] "
	             "[--away MS]]... "
	             "[--log FILE] -- PROGRAM [ARGS...]\n",
	             name);
	return 2;
}

// The harness runs under umockdev's preload library itself, as umockdev's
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
	std::perror("cannot run the harness under umockdev's preload library");
	std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
	RunUnderPreload(argv);
	std::vector<UsbtmcIoctlDeviceOptions> devices;
	const char *logPath = nullptr;
	int i = 1;
	for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
		const std::string option = argv[i];
		const bool hasValue = i + 1 < argc;
		if (option == "--device") {
			UsbtmcIoctlDeviceOptions device;
			device.devnum = kFirstDevnum + static_cast<int>(devices.size());
			device.port = std::to_string(devices.size() + 1);
			devices.push_back(device);
		} else if (option == "--log" && hasValue) {
			logPath = argv[++i];
		} else if (devices.empty() || !hasValue) {  // NOLINT(bugprone-branch-clone): the usage, as below
			return Usage(argv[0]);
		} else if (option == "--personality") {
			const std::optional<Personality> personality = PersonalityByName(argv[++i]);
			if (!personality) {
				std::fprintf(stderr, "unknown personality %s\n", argv[i]);
				return 2;
			}
			devices.back().personality = *personality;
		} else if (option == "--packet-size") {
			devices.back().packetSize = std::strtoul(argv[++i], nullptr, 10);
			if (devices.back().packetSize != 64 && devices.back().packetSize != 512)
				return Usage(argv[0]);
		} else if (option == "--serial") {
			devices.back().serial = argv[++i];
		} else if (option == "--serial-on-return") {
			devices.back().serialOnReturn = argv[++i];
		} else if (option == "--busy-ms") {
			devices.back().busyMs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
		} else if (option == "--late-status-ms") {
			devices.back().lateStatusMs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
		} else if (option == "--port") {
			devices.back().port = argv[++i];
		} else if (option == "--stall-on") {
			devices.back().stallOn = argv[++i];
		} else if (option == "--languages") {
			devices.back().languages = argv[++i];
		} else if (option == "--stale-reply") {
			devices.back().staleReply = std::strtoul(argv[++i], nullptr, 10);
		} else if (option == "--srq-after") {
			devices.back().srqAfterMs = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
		} else if (option == "--notification-bytes") {
			devices.back().notificationBytes = std::strtoul(argv[++i], nullptr, 10);
		} else if (option == "--lacks") {
			const std::string list = std::string(argv[++i]) + ",";
			for (std::size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos;
			     at = comma + 1) {
				const unsigned bit = UsbtmcDeviceModel::LackByName(list.substr(at, comma - at));
				if (bit == 0)
					return Usage(argv[0]);
				devices.back().lacks |= bit;
			}
		} else if (option == "--held-by") {
			const std::string holder = argv[++i];
			using Holder = UsbtmcIoctlDeviceOptions::Holder;
			if (holder == "usbtmc")
				devices.back().holder = Holder::KernelDriver;
			else if (holder == "nobody")
				devices.back().holder = Holder::Nobody;
			else if (holder == "another-program")
				devices.back().holder = Holder::OtherProgram;
			else
				return Usage(argv[0]);
		} else if (option == "--node-mode") {
			devices.back().nodeMode = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 8));
		} else if (option == "--unplug-on") {
			devices.back().unplugOn = argv[++i];
		} else if (option == "--unplug-during") {
			devices.back().unplugDuring = argv[++i];
		} else if (option == "--unplug-after-bytes") {
			devices.back().unplugAfterBytes = std::strtoul(argv[++i], nullptr, 10);
		} else if (option == "--away") {
			devices.back().awayMs = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
		} else {
			return Usage(argv[0]);
		}
	}
	if (i + 1 >= argc)
		return Usage(argv[0]);

	GError *error = nullptr;
	// Creates a testbed directory under $TMPDIR and sets UMOCKDEV_DIR.
	UMockdevTestbed *testbed = umockdev_testbed_new();
	std::vector<UsbtmcIoctlDevice *> attached;
	for (const UsbtmcIoctlDeviceOptions &options : devices) {
		attached.push_back(UsbtmcIoctlDeviceNew(options));
		if (!UsbtmcIoctlDeviceAttach(attached.back(), testbed, &error)) {
			std::fprintf(stderr, "cannot attach a device: %s\n", error->message);
			return 2;
		}
	}
	gchar *root = umockdev_testbed_get_root_dir(testbed);
	const bool opened = OpenToEveryone(root);
	g_free(root);
	if (!opened)
		return 2;
	for (UsbtmcIoctlDevice *device : attached) {
		if (!UsbtmcIoctlDeviceSetNodeMode(device, testbed)) {
			std::fprintf(stderr, "cannot set a device node's mode\n");
			return 2;
		}
	}

	gchar **environment = g_get_environ();
	const gchar *preloaded = g_environ_getenv(environment, "LD_PRELOAD");
	gchar *preload = preloaded != nullptr && *preloaded != '\0' ? g_strconcat(preloaded, ":", kPreload, nullptr)
	                                                            : g_strdup(kPreload);
	environment = g_environ_setenv(environment, "LD_PRELOAD", preload, TRUE);
	g_free(preload);

	int status = 0;
	const gboolean ran = g_spawn_sync(nullptr, argv + i + 1, environment,
	                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN),
	                                  nullptr, nullptr, nullptr, nullptr, &status, &error);
	g_strfreev(environment);
	if (!ran) {
		std::fprintf(stderr, "cannot run %s: %s\n", argv[i + 1], error->message);
		return 2;
	}
	if (logPath != nullptr) {
		if (std::FILE *log = std::fopen(logPath, "w")) {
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
	}
	g_object_unref(testbed);  // removes the testbed directory
	for (UsbtmcIoctlDevice *device : attached)
		UsbtmcIoctlDeviceFree(device);
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	std::fprintf(stderr, "%s was killed by signal %d\n", argv[i + 1], WTERMSIG(status));
	return 128 + WTERMSIG(status);
}
