// Runs an unmodified libusb program against the simulated USBTMC instrument,
// as umockdev-run would, with a device whose behaviour we program.
//
//   usbtmc_device_harness DEVICE.umockdev|--no-device [--stall-on COMMAND] [--log FILE]
//                         -- PROGRAM [ARGS...]
//
// The program inherits standard input, output and error, and runs with
// umockdev's preload library; the harness exits with its exit status. With
// --no-device the program sees a system without USB devices; with --log,
// what the device saw is written to FILE.
#include "usbtmc_ioctl_device.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kDeviceNode[] = "/dev/bus/usb/001/002";
constexpr char kPreload[] = "libumockdev-preload.so.0";

int Usage(const char *name)
{
	std::fprintf(stderr,
	             "usage: %s DEVICE.umockdev|--no-device [--stall-on COMMAND] [--log FILE] -- PROGRAM [ARGS...]\n",
	             name);
	return 2;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 4)
		return Usage(argv[0]);
	std::string stallOn;
	const char *logPath = nullptr;
	int i = 2;
	for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
		if (std::strcmp(argv[i], "--stall-on") == 0 && i + 1 < argc)
			stallOn = argv[++i];
		else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc)
			logPath = argv[++i];
		else
			return Usage(argv[0]);
	}
	if (i + 1 >= argc)
		return Usage(argv[0]);

	GError *error = nullptr;
	// Creates a testbed directory under $TMPDIR and sets UMOCKDEV_DIR.
	UMockdevTestbed *testbed = umockdev_testbed_new();
	const bool withDevice = std::strcmp(argv[1], "--no-device") != 0;
	if (withDevice && !umockdev_testbed_add_from_file(testbed, argv[1], &error)) {
		std::fprintf(stderr, "cannot load %s: %s\n", argv[1], error->message);
		return 2;
	}
	UsbtmcIoctlDevice *device = UsbtmcIoctlDeviceNew();
	if (!stallOn.empty())
		UsbtmcIoctlDeviceStallOn(device, stallOn);
	if (withDevice && !UsbtmcIoctlDeviceAttach(device, testbed, kDeviceNode, &error)) {
		std::fprintf(stderr, "cannot attach to %s: %s\n", kDeviceNode, error->message);
		return 2;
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
			std::fputs(UsbtmcIoctlDeviceLog(device).c_str(), log);
			std::fclose(log);
		}
	}
	g_object_unref(testbed);  // removes the testbed directory
	UsbtmcIoctlDeviceFree(device);
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	std::fprintf(stderr, "%s was killed by signal %d\n", argv[i + 1], WTERMSIG(status));
	return 128 + WTERMSIG(status);
}
