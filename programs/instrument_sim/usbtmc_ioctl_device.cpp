// libusb (Linux backend) talks to a device node only through usbdevfs
// ioctls; umockdev's preload library forwards those made on an emulated node
// to a UMockdevIoctlBase in the process that owns the testbed. This answers
// them from the device model, or from a recording played back. The "handle-ioctl" signal runs in the
// testbed's worker thread; the log is also read from the main thread, under
// the lock.
#include "usbtmc_ioctl_device.h"

#include "replayed_device.h"
#include "simulated_instrument_answers.h"
#include "usbtmc_device_model.h"
#include "usbtmc_protocol.h"

#include <glib/gstdio.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace {

constexpr std::size_t kSetupSize = 8;
constexpr int kStall = -EPIPE;
// The emulated node is a plain file, so libusb's poll() always says ready;
// answering "nothing to reap" after this delay keeps it from spinning. Right
// after a URB was reaped the answer comes at once, as from the kernel: libusb
// reaps until there is nothing left after every completion.
constexpr guint kNothingReadyDelayMs = 1;
// Set on a client whose last reap found a URB.
constexpr char kReapedKey[] = "usbtmc-reaped";
// What the emulated usbfs offers: with scatter-gather libusb sends a bulk
// transfer of any length as one URB, as on any current kernel.
constexpr guint32 kUsbfsCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// The highest device number given on the bus: a device plugged back in
// takes the next, as the kernel gives it.
int gLastDevnum = 1;

struct Urb {
	UMockdevIoctlClient *client;  // the open file it belongs to (not a reference)
	UMockdevIoctlData *urb;  // resolved struct usbdevfs_urb (own reference)
	UMockdevIoctlData *buffer;  // resolved urb->buffer (own reference, may be null)
	bool ready;

	usbdevfs_urb *Get() const { return reinterpret_cast<usbdevfs_urb *>(urb->data); }
};

void FreeUrb(Urb *urb)
{
	g_clear_object(&urb->buffer);
	g_clear_object(&urb->urb);
	delete urb;
}

std::string Hex(const std::vector<unsigned char> &bytes)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string text;
	for (unsigned char byte : bytes) {
		text += digits[byte >> 4];
		text += digits[byte & 15];
	}
	return text;
}

// A number as sysfs gives it, "value\n", written as hex for umockdev's H:.
std::string HexLine(const std::string &value)
{
	return Hex(std::vector<unsigned char>(value.begin(), value.end())) + "0A";
}

}  // namespace

struct UsbtmcIoctlDevice {
	UMockdevIoctlBase *handler = nullptr;
	GMutex lock;
	UsbtmcIoctlDeviceOptions options;
	UMockdevTestbed *testbed = nullptr;
	std::unique_ptr<SimulatedInstrumentAnswers> instrument;
	std::unique_ptr<SimulatedUsbDevice> usb;  // the model, or a recording played back
	SteadyClock clock;  // the model's time: the bus's, as the program sees it
	std::size_t logged = 0;  // model log lines already in `log`
	std::string log;
	bool driverBound = true;
	// The open node that claimed the interface: claims are exclusive, as
	// the kernel makes them, across the programs that open the device.
	UMockdevIoctlClient *claimant = nullptr;
	bool claimedElsewhere = false;  // a program outside the test holds the interface through usbfs

	bool ClaimedBy(UMockdevIoctlClient *client) const { return claimant == client; }
	bool Claimed() const { return claimant != nullptr || claimedElsewhere; }
	std::deque<Urb *> urbs;
	std::set<UMockdevIoctlClient *> clients;  // the open nodes, each held
	// Nodes opened before the device was unplugged: ENODEV for ever.
	std::set<UMockdevIoctlClient *> goneClients;
	bool unplugged = false;
	GSource *replugTimer = nullptr;
	// When it requests service (g_get_monotonic_time), once; 0: not to come.
	gint64 srqAtUs = 0;
	bool unplugDue = false;  // the command to unplug on has just been executed
	std::size_t bulkInSent = 0;  // bytes sent on Bulk-IN, for unplugAfterBytes

	// The instrument as it is at power-on.
	void PowerOn()
	{
		if (options.replay) {
			usb = std::make_unique<ReplayedDevice>(*options.replay);
		} else {
			instrument = std::make_unique<SimulatedInstrumentAnswers>(options.serial);
			auto model = std::make_unique<UsbtmcDeviceModel>(*instrument, options.personality,
			                                                 options.packetSize, options.serial);
			model->clock = &clock;
			options.Configure(*model);
			usb = std::move(model);
		}
		srqAtUs = 0;
		if (options.srqAfterMs > 0)
			srqAtUs = g_get_monotonic_time() + gint64{options.srqAfterMs} * 1000;
		logged = 0;
		driverBound = options.holder == DeviceOptions::Holder::KernelDriver;
		claimedElsewhere = options.holder == DeviceOptions::Holder::OtherProgram;
		claimant = nullptr;
	}

	std::string Syspath() const { return "/devices/pci0000:00/0000:00:14.0/usb1/1-" + options.port; }

	bool Plug(GError **error)
	{
		return umockdev_testbed_add_from_string(testbed, Description().c_str(), error) &&
		        umockdev_testbed_attach_ioctl(testbed, Node().c_str(), handler, error);
	}

	// The cable pulled: what is in flight ends, the node goes, and every
	// node opened before fails from now on.
	void Unplug()
	{
		if (unplugged)
			return;
		unplugged = true;
		unplugDue = false;
		options.unplugOn.clear();
		options.unplugDuring.clear();
		options.unplugAfterBytes = 0;
		for (Urb *pending : urbs) {
			if (!pending->ready) {
				pending->Get()->status = -ESHUTDOWN;
				pending->ready = true;
			}
		}
		goneClients.insert(clients.begin(), clients.end());
		claimant = nullptr;
		Log("unplugged");
		const std::string sysfs = "/sys" + Syspath();
		umockdev_testbed_uevent(testbed, sysfs.c_str(), "remove");
		umockdev_testbed_detach_ioctl(testbed, Node().c_str(), nullptr);
		umockdev_testbed_remove_device(testbed, sysfs.c_str());
		if (options.awayMs >= 0) {
			replugTimer = g_timeout_source_new(static_cast<guint>(options.awayMs));
			g_source_set_callback(replugTimer, PlugBackIn, this, nullptr);
			g_source_attach(replugTimer, g_main_context_get_thread_default());
		}
	}

	static gboolean PlugBackIn(gpointer self)
	{
		auto *device = static_cast<UsbtmcIoctlDevice *>(self);
		g_source_unref(device->replugTimer);
		device->replugTimer = nullptr;
		device->options.devnum = ++gLastDevnum;
		if (device->options.serialOnReturn)
			device->options.serial = *device->options.serialOnReturn;
		device->PowerOn();
		GError *error = nullptr;
		if (!device->Plug(&error) || !UsbtmcIoctlDeviceSetNodeMode(device, device->testbed)) {
			device->Log(std::string("cannot be plugged back in: ") +
			            (error != nullptr ? error->message : "mode"));
			g_clear_error(&error);
			return G_SOURCE_REMOVE;
		}
		device->unplugged = false;
		umockdev_testbed_uevent(device->testbed, ("/sys" + device->Syspath()).c_str(), "add");
		device->Log("plugged in as " + device->Node());
		return G_SOURCE_REMOVE;
	}

	std::string Node() const
	{
		char node[32];
		g_snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", options.devnum);
		return node;
	}

	void Log(const std::string &line)
	{
		g_mutex_lock(&lock);
		log += line + "\n";
		g_mutex_unlock(&lock);
	}

	// Moves what the model logged since the last call into the log.
	void TakeModelLog()
	{
		for (; logged < usb->log.size(); ++logged) {
			Log(usb->log[logged]);
			if (!options.unplugOn.empty() && usb->log[logged] == "command \"" + options.unplugOn + "\"")
				unplugDue = true;
		}
	}

	std::string Description() const
	{
		const std::vector<unsigned char> descriptors = usb->Descriptors();
		// The device descriptor's idVendor and idProduct; the configuration
		// descriptor's bNumInterfaces and bConfigurationValue.
		const auto word = [&descriptors](std::size_t at) { return descriptors[at] | descriptors[at + 1] << 8; };
		const unsigned vendor = static_cast<unsigned>(word(8)), productId = static_cast<unsigned>(word(10));
		const std::string interfaces = std::to_string(descriptors[18 + 4]);
		const std::string configuration = std::to_string(descriptors[18 + 5]);
		const std::string sysfs = Syspath();
		char product[32], ids[32];
		g_snprintf(product, sizeof product, "%x/%x/100", vendor, productId);
		g_snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n", vendor, productId);
		const std::string speed = usb->HighSpeed() ? "480" : "12";
		std::string text;
		text += "P: " + sysfs + "\n";
		text += "N: " + Node().substr(5) + "=" + Hex(descriptors) + "\n";
		text += "E: DEVNAME=" + Node() + "\n";
		text += "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n";
		text += std::string("E: PRODUCT=") + product + "\n";
		text += "E: BUSNUM=001\nE: DEVNUM=" + Node().substr(Node().size() - 3) + "\n";
		text += "E: MAJOR=189\nE: MINOR=" + std::to_string(options.devnum - 1) + "\n";
		text += "A: authorized=1\n";
		text += "H: bConfigurationValue=" + HexLine(configuration) + "\n";
		text += "A: bNumConfigurations=1\n";
		text += "A: bNumInterfaces= " + interfaces + "\n";
		text += "A: bMaxPacketSize0=64\n";
		text += "H: busnum=" + HexLine("1") + "\n";
		text += "H: devnum=" + HexLine(std::to_string(options.devnum)) + "\n";
		text += "A: devpath=" + options.port + "\n";
		text += ids;
		text += "A: manufacturer=" + usb->Manufacturer() + "\n";
		text += "A: product=" + usb->Product() + "\n";
		if (!usb->Serial().empty())
			text += "A: serial=" + usb->Serial() + "\n";
		text += "H: speed=" + HexLine(speed) + "\n";
		text += "A: version= 2.00\n";
		text += "H: descriptors=" + Hex(descriptors) + "\n";
		return text;
	}

	// Fills pending Bulk-IN URBs, in order, from what the device sends. A
	// URB that got part of a transfer and no short packet stays pending with
	// it, as on a real host controller. Interrupt-IN URBs get the device's
	// notifications.
	void FeedBulkIn()
	{
		// The service request comes while the host polls, as it would on
		// the bus.
		if (srqAtUs != 0 && g_get_monotonic_time() >= srqAtUs) {
			srqAtUs = 0;
			usb->RequestService();
		}
		for (Urb *pending : urbs) {
			usbdevfs_urb *urb = pending->Get();
			if (pending->ready || urb->type != USBDEVFS_URB_TYPE_INTERRUPT ||
			    urb->endpoint != usb->InterruptInAddress())
				continue;
			const SimulatedUsbDevice::Transfer transfer =
			        usb->InterruptIn(static_cast<unsigned char *>(urb->buffer),
			                         static_cast<std::size_t>(std::max(urb->buffer_length, 0)));
			if (transfer.outcome == SimulatedUsbDevice::Outcome::Nak)
				break;
			urb->actual_length = static_cast<int>(transfer.length);
			urb->status = transfer.outcome == SimulatedUsbDevice::Outcome::Ok ? 0 : -EOVERFLOW;
			pending->ready = true;
		}
		for (Urb *pending : urbs) {
			usbdevfs_urb *urb = pending->Get();
			if (pending->ready || urb->type != USBDEVFS_URB_TYPE_BULK ||
			    urb->endpoint != usb->BulkInAddress())
				continue;
			auto *buffer = static_cast<unsigned char *>(urb->buffer);
			const auto length = static_cast<std::size_t>(std::max(urb->buffer_length, 0));
			const auto already = static_cast<std::size_t>(urb->actual_length);
			// Unplugged during a reply: the URB has what came before the
			// cable was pulled.
			std::size_t room = length - already;
			const std::size_t unplugAt = options.unplugAfterBytes;
			const bool cut = unplugAt > 0 && unplugAt - std::min(bulkInSent, unplugAt) < room;
			if (cut)
				room = unplugAt - std::min(bulkInSent, unplugAt);
			const SimulatedUsbDevice::Transfer transfer = usb->BulkIn(buffer + already, room);
			urb->actual_length = static_cast<int>(already + transfer.length);
			bulkInSent += transfer.length;
			if (cut && transfer.outcome != SimulatedUsbDevice::Outcome::Nak) {
				Unplug();
				return;
			}
			switch (transfer.outcome) {
			case SimulatedUsbDevice::Outcome::Nak:
				return;  // nothing more to send: later URBs wait too
			case SimulatedUsbDevice::Outcome::Ok:
				urb->status = 0;
				break;
			case SimulatedUsbDevice::Outcome::Stall:
				urb->status = kStall;
				break;
			case SimulatedUsbDevice::Outcome::Overflow:
				urb->status = -EOVERFLOW;
				break;
			}
			pending->ready = true;
		}
	}

	// The URB's status, or nothing while the device does not answer (the
	// URB stays pending until the host gives up on it).
	std::optional<int> Control(unsigned char *setup, std::size_t length, int &actual)
	{
		const unsigned char requestType = setup[0], request = setup[1];
		const auto value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
		const auto index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
		const auto wLength = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
		const auto room = static_cast<std::uint16_t>(std::min<std::size_t>(wLength, length - kSetupSize));
		const SimulatedUsbDevice::Transfer transfer =
		        usb->Control(requestType, request, value, index, setup + kSetupSize, room);
		actual = static_cast<int>(transfer.length);
		if (transfer.outcome == SimulatedUsbDevice::Outcome::Nak)
			return std::nullopt;
		return transfer.outcome == SimulatedUsbDevice::Outcome::Ok ? 0 : kStall;
	}

	// True when the URB completes at once.
	bool Submit(Urb *pending)
	{
		usbdevfs_urb *urb = pending->Get();
		auto *buffer = static_cast<unsigned char *>(urb->buffer);
		const auto length = static_cast<std::size_t>(std::max(urb->buffer_length, 0));
		urb->actual_length = 0;
		urb->status = 0;
		if (urb->type == USBDEVFS_URB_TYPE_CONTROL && length >= kSetupSize) {
			const std::optional<int> status = Control(buffer, length, urb->actual_length);
			urb->status = status.value_or(0);
			pending->ready = status.has_value();
		} else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == usb->BulkOutAddress() &&
		           Carries(buffer, length, options.unplugDuring)) {
			urbs.push_back(pending);
			Unplug();  // the command is in flight: it ends with the device
			return true;
		} else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == usb->BulkOutAddress()) {
			switch (usb->BulkOut(buffer, length)) {
			case SimulatedUsbDevice::Outcome::Ok:
				urb->actual_length = urb->buffer_length;
				pending->ready = true;
				break;
			case SimulatedUsbDevice::Outcome::Nak:
				break;  // pending until libusb gives up on it
			default:
				urb->status = kStall;
				pending->ready = true;
				break;
			}
		} else if ((urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == usb->BulkInAddress()) ||
		           (urb->type == USBDEVFS_URB_TYPE_INTERRUPT && urb->endpoint == usb->InterruptInAddress() &&
		            usb->InterruptInAddress() != 0)) {
			// Pending (the device NAKs) until there is something to send.
		} else {
			urb->status = kStall;
			pending->ready = true;
		}
		urbs.push_back(pending);
		FeedBulkIn();
		TakeModelLog();
		if (unplugDue)
			Unplug();  // the command done, the device idle
		return pending->ready;
	}

	// A DEV_DEP_MSG_OUT transfer whose message is `command`.
	static bool Carries(const unsigned char *buffer, std::size_t length, const std::string &command)
	{
		return !command.empty() && length >= usbtmc::kHeaderSize + command.size() &&
		        buffer[0] == usbtmc::kDevDepMsgOut &&
		        std::memcmp(buffer + usbtmc::kHeaderSize, command.data(), command.size()) == 0;
	}
};

namespace {

gboolean CompleteNothingReady(gpointer client)
{
	umockdev_ioctl_client_complete(static_cast<UMockdevIoctlClient *>(client), -1, EAGAIN);
	return G_SOURCE_REMOVE;
}

gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer userData)
{
	auto *device = static_cast<UsbtmcIoctlDevice *>(userData);
	SimulatedUsbDevice &usb = *device->usb;
	const gulong request = umockdev_ioctl_client_get_request(client);
	UMockdevIoctlData *argument = umockdev_ioctl_client_get_arg(client);
	const gsize size = _IOC_SIZE(request);
	UMockdevIoctlData *data = nullptr;
	GError *error = nullptr;
	if (size > 0 && (data = umockdev_ioctl_data_resolve(argument, 0, size, &error)) == nullptr) {
		g_clear_error(&error);
		umockdev_ioctl_client_complete(client, -1, EFAULT);
		return TRUE;
	}
	long result = 0;
	int errorNumber = 0;
	const unsigned interface = usb.InterfaceNumber();
	// A node opened before the device was unplugged: only its URBs that
	// ended can still be reaped.
	const bool gone = device->goneClients.contains(client);
	if (gone && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) {
		g_clear_object(&data);
		umockdev_ioctl_client_complete(client, -1, ENODEV);
		return TRUE;
	}

	switch (static_cast<unsigned>(request)) {
	case USBDEVFS_GET_CAPABILITIES:
		*reinterpret_cast<guint32 *>(data->data) = kUsbfsCapabilities;
		break;
	case USBDEVFS_GETDRIVER: {
		auto *query = reinterpret_cast<usbdevfs_getdriver *>(data->data);
		if (query->interface == interface && device->driverBound)
			g_strlcpy(query->driver, "usbtmc", sizeof query->driver);
		else if (query->interface == interface && device->Claimed())
			g_strlcpy(query->driver, "usbfs", sizeof query->driver);
		else
			result = -1, errorNumber = ENODATA;
		break;
	}
	case USBDEVFS_IOCTL: {
		auto *command = reinterpret_cast<usbdevfs_ioctl *>(data->data);
		const bool ours = static_cast<unsigned>(command->ifno) == interface;
		if (ours && command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT) && device->driverBound)
			device->driverBound = false, device->Log("driver detached");
		else if (ours && command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT) && !device->Claimed())
			device->driverBound = true, result = 1, device->Log("driver attached");
		else
			result = -1, errorNumber = ENODATA;
		break;
	}
	case USBDEVFS_DISCONNECT_CLAIM:
		if (reinterpret_cast<usbdevfs_disconnect_claim *>(data->data)->interface != interface) {
			result = -1, errorNumber = EINVAL;
			break;
		}
		if (device->Claimed()) {  // usbfs is no driver to disconnect
			result = -1, errorNumber = EBUSY;
			break;
		}
		device->Log("claim, driver detached");
		device->driverBound = false;
		device->claimant = client;
		break;
	case USBDEVFS_CLAIMINTERFACE:
		if (*reinterpret_cast<unsigned *>(data->data) != interface)
			result = -1, errorNumber = ENOENT;
		else if (device->ClaimedBy(client))
			break;
		else if (device->driverBound || device->Claimed())
			result = -1, errorNumber = EBUSY;
		else
			device->claimant = client, device->Log("claim");
		break;
	case USBDEVFS_RELEASEINTERFACE:
		if (!device->ClaimedBy(client)) {
			result = -1, errorNumber = EINVAL;  // not this node's to release
			break;
		}
		device->Log("release");
		device->claimant = nullptr;
		break;
	case USBDEVFS_CLEAR_HALT:
		usb.ClearHalt(static_cast<std::uint8_t>(*reinterpret_cast<unsigned *>(data->data)));
		break;
	case USBDEVFS_RESET:
		usb.Reset();
		break;
	case USBDEVFS_SETCONFIGURATION:
		usb.SetConfiguration(*reinterpret_cast<int *>(data->data));
		break;
	case USBDEVFS_SETINTERFACE: {
		const auto *setting = reinterpret_cast<usbdevfs_setinterface *>(data->data);
		usb.SetInterface(static_cast<int>(setting->interface), static_cast<int>(setting->altsetting));
		break;
	}
	case USBDEVFS_RESETEP:
		break;
	case USBDEVFS_SUBMITURB: {
		auto *urb = reinterpret_cast<usbdevfs_urb *>(data->data);
		// A transfer on the interface's endpoints claims it, as usbfs does,
		// unless another program or the kernel driver has it.
		if (urb->type != USBDEVFS_URB_TYPE_CONTROL && !device->ClaimedBy(client)) {
			if (device->driverBound || device->Claimed()) {
				result = -1, errorNumber = EBUSY;
				break;
			}
			device->claimant = client;
			device->Log("claim");
		}
		auto *pending = new Urb{client, static_cast<UMockdevIoctlData *>(g_object_ref(data)), nullptr, false};
		if (urb->buffer_length > 0 &&
		    (pending->buffer = umockdev_ioctl_data_resolve(data, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
		                                                   static_cast<gsize>(urb->buffer_length), &error)) ==
		            nullptr) {
			g_clear_error(&error);
			FreeUrb(pending);
			result = -1, errorNumber = EFAULT;
			break;
		}
		device->Submit(pending);
		break;
	}
	case USBDEVFS_DISCARDURB: {
		// The argument is the client's URB address itself. A discarded
		// Bulk-IN URB keeps what it received, as libusb reports on a timeout.
		const gulong address = *reinterpret_cast<gulong *>(argument->data);
		result = -1, errorNumber = EINVAL;
		for (Urb *pending : device->urbs) {
			if (pending->client == client && pending->urb->client_addr == address && !pending->ready) {
				pending->Get()->status = -ENOENT;
				pending->ready = true;
				result = 0, errorNumber = 0;
				const usbdevfs_urb *urb = pending->Get();
				usb.TransferGivenUp(urb->type == USBDEVFS_URB_TYPE_CONTROL ? 0 : urb->endpoint);
				break;
			}
		}
		break;
	}
	case USBDEVFS_REAPURB:
	case USBDEVFS_REAPURBNDELAY: {
		device->FeedBulkIn();
		device->TakeModelLog();
		// Each open node reaps its own URBs, as in the kernel: a program
		// that opened the device only to read its strings must never be
		// handed the URB of the one that claimed it.
		auto found = std::find_if(device->urbs.begin(), device->urbs.end(),
		                          [client](Urb *u) { return u->ready && u->client == client; });
		const bool justReaped = g_object_get_data(G_OBJECT(client), kReapedKey) != nullptr;
		g_object_set_data(G_OBJECT(client), kReapedKey,
		                  found != device->urbs.end() ? GINT_TO_POINTER(1) : nullptr);
		if (found == device->urbs.end() && gone) {
			result = -1, errorNumber = ENODEV;
			break;
		}
		if (found == device->urbs.end() && justReaped) {
			result = -1, errorNumber = EAGAIN;
			break;
		}
		if (found == device->urbs.end()) {
			GSource *timer = g_timeout_source_new(kNothingReadyDelayMs);
			g_source_set_callback(timer, CompleteNothingReady, g_object_ref(client), g_object_unref);
			g_source_attach(timer, g_main_context_get_thread_default());
			g_source_unref(timer);
			g_clear_object(&data);
			return TRUE;
		}
		Urb *done = *found;
		device->urbs.erase(found);
		// The client's pointer is made to point at its own URB; the URB and
		// its buffer are written back when the call completes.
		umockdev_ioctl_data_set_ptr(data, 0, done->urb);
		FreeUrb(done);
		break;
	}
	default:
		result = -1, errorNumber = ENOTTY;
		break;
	}
	device->TakeModelLog();
	g_clear_object(&data);
	umockdev_ioctl_client_complete(client, result, errorNumber);
	return TRUE;
}

// umockdev 0.17 signals no "client-vanished"; "connected" going false is
// the node being closed: its URBs and claim go with it, as in the kernel.
void OnConnectedChanged(GObject *client, GParamSpec *, gpointer userData)
{
	auto *device = static_cast<UsbtmcIoctlDevice *>(userData);
	if (umockdev_ioctl_client_get_connected(UMOCKDEV_IOCTL_CLIENT(client)))
		return;
	for (auto it = device->urbs.begin(); it != device->urbs.end();) {
		if ((*it)->client == reinterpret_cast<UMockdevIoctlClient *>(client)) {
			FreeUrb(*it);
			it = device->urbs.erase(it);
		} else {
			++it;
		}
	}
	auto *closed = reinterpret_cast<UMockdevIoctlClient *>(client);
	if (device->ClaimedBy(closed))
		device->claimant = nullptr;
	device->clients.erase(closed);
	device->goneClients.erase(closed);
	g_signal_handlers_disconnect_by_func(client, reinterpret_cast<gpointer>(OnConnectedChanged), userData);
	g_object_unref(client);  // the reference taken when it connected
}

// Each client (an open device node) is held until it is closed, so that
// the client a URB or the claim names is never another one made later at
// the same address.
void OnClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer userData)
{
	static_cast<UsbtmcIoctlDevice *>(userData)->clients.insert(client);
	g_object_ref(client);
	g_signal_connect(client, "notify::connected", G_CALLBACK(OnConnectedChanged), userData);
}

}  // namespace

UsbtmcIoctlDevice *UsbtmcIoctlDeviceNew(const UsbtmcIoctlDeviceOptions &options)
{
	auto *device = new UsbtmcIoctlDevice;
	g_mutex_init(&device->lock);
	device->options = options;
	device->PowerOn();
	device->handler = umockdev_ioctl_base_new();
	g_signal_connect(device->handler, "handle-ioctl", G_CALLBACK(OnIoctl), device);
	g_signal_connect(device->handler, "client-connected", G_CALLBACK(OnClientConnected), device);
	return device;
}

void UsbtmcIoctlDeviceFree(UsbtmcIoctlDevice *device)
{
	if (device->replugTimer != nullptr) {
		g_source_destroy(device->replugTimer);
		g_source_unref(device->replugTimer);
	}
	for (UMockdevIoctlClient *client : device->clients) {
		g_signal_handlers_disconnect_by_data(client, device);
		g_object_unref(client);
	}
	g_signal_handlers_disconnect_by_data(device->handler, device);
	g_object_unref(device->handler);
	for (Urb *urb : device->urbs)
		FreeUrb(urb);
	g_mutex_clear(&device->lock);
	delete device;
}

bool UsbtmcIoctlDeviceAttach(UsbtmcIoctlDevice *device, UMockdevTestbed *testbed, GError **error)
{
	device->testbed = testbed;
	gLastDevnum = std::max(gLastDevnum, device->options.devnum);
	return device->Plug(error);
}

std::string UsbtmcIoctlDeviceLog(UsbtmcIoctlDevice *device)
{
	g_mutex_lock(&device->lock);
	std::string log = device->log;
	g_mutex_unlock(&device->lock);
	return log;
}

bool UsbtmcIoctlDeviceSetNodeMode(UsbtmcIoctlDevice *device, UMockdevTestbed *testbed)
{
	gchar *root = umockdev_testbed_get_root_dir(testbed);
	gchar *node = g_build_filename(root, device->Node().c_str(), nullptr);
	const bool ok = chmod(node, device->options.nodeMode) == 0;
	g_free(node);
	g_free(root);
	return ok;
}
