// libusb (Linux backend) talks to a device node only through usbdevfs
// ioctls; umockdev's preload library forwards those made on an emulated node
// to a UMockdevIoctlBase in the process that owns the testbed. This answers
// them as a USBTMC device would. The "handle-ioctl" signal runs in the
// testbed's worker thread; the log is also read from the main thread, under
// the lock.
#include "usbtmc_ioctl_device.h"

#include "simulated_instrument.h"
#include "usbtmc_protocol.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

using namespace usbtmc;

namespace {

constexpr unsigned char kBulkOut = 0x01;
// The 0x80 bit of an endpoint address marks the IN direction, so this is endpoint 2 towards the
// host.
constexpr unsigned char kBulkIn = 0x82;
constexpr unsigned char kInterface = 0;
constexpr std::size_t kSetupSize = 8;
constexpr unsigned char kVendorStatusRequest = 9;
constexpr int kStall = -EPIPE;
// The emulated node is a plain file, so libusb's poll() always says ready;
// answering "nothing to reap" after this delay keeps it from spinning.
constexpr guint kNothingReadyDelayMs = 1;

// One submitted transfer, from SUBMITURB until it is reaped or its client closes the node.
// `client` is only compared, never dereferenced, which is why it needs no reference.
struct Urb {
	UMockdevIoctlClient *client;  // the open file it belongs to (not a reference)
	UMockdevIoctlData *urb;  // resolved struct usbdevfs_urb (own reference)
	UMockdevIoctlData *buffer;  // resolved urb->buffer (own reference, may be null)
	bool ready;

	// Points into the resolved local copy of the client's struct, so a status or length set
	// through it reaches the program only when the URB is reaped.
	usbdevfs_urb *Get() const { return reinterpret_cast<usbdevfs_urb *>(urb->data); }
};

// g_clear_object accepts null, so this also frees a URB whose buffer was empty or could not be
// resolved.
void FreeUrb(Urb *urb)
{
	g_clear_object(&urb->buffer);
	g_clear_object(&urb->urb);
	delete urb;
}

}  // namespace

struct UsbtmcIoctlDevice {
	UMockdevIoctlBase *handler = nullptr;
	// Guards `log` alone. The fields below are used by the signal handlers without it, so reading
	// them from another thread would need locking of its own.
	GMutex lock;
	std::string log;
	std::string stallCommand;

	std::unique_ptr<SimulatedInstrument> instrument = std::make_unique<SimulatedInstrument>();
	// Bytes from `replySent` on are still unsent. An empty reply makes the next request ask the
	// instrument for a new one.
	std::vector<unsigned char> reply;  // what the instrument still has to send
	std::size_t replySent = 0;
	bool requestPending = false;  // a REQUEST_DEV_DEP_MSG_IN is waiting for data
	unsigned char requestTag = 0;
	// Holds headers and padding as well as data. A URB smaller than the queued transfer takes the
	// front, and the rest waits for the next one.
	std::vector<unsigned char> bulkIn;  // bytes queued on Bulk-IN
	std::string command;  // DEV_DEP_MSG_OUT payload until EOM
	bool bulkOutHalted = false;
	bool driverBound = true;
	bool claimed = false;
	// In order of submission, waiting and completed ones together; owned by the device.
	std::deque<Urb *> urbs;

	void Log(const std::string &line)
	{
		g_mutex_lock(&lock);
		log += line + "\n";
		g_mutex_unlock(&lock);
	}

	// Answers a pending request from the instrument's reply: one transfer of
	// at most what was asked, with EOM when it is the last.
	void QueueTransfer(std::uint32_t asked)
	{
		// With a 1000-byte reply and 600 asked, the first transfer carries 600 bytes without EOM
		// and leaves replySent at 600; the next request for 600 finds 400 left and sends them with
		// EOM.
		const std::size_t left = reply.size() - replySent;
		const std::size_t size = std::min<std::size_t>(left, asked);
		Header header;
		header.msgId = kDevDepMsgIn;
		header.tag = requestTag;
		header.transferSize = static_cast<std::uint32_t>(size);
		header.attributes = size == left ? kAttributeEom : 0;
		unsigned char encoded[kHeaderSize];
		EncodeHeader(header, encoded);
		bulkIn.insert(bulkIn.end(), encoded, encoded + kHeaderSize);
		bulkIn.insert(bulkIn.end(), reply.begin() + static_cast<long>(replySent),
		              reply.begin() + static_cast<long>(replySent + size));
		// The zero bytes added here are not counted in the header's transferSize, which was set
		// from the data alone.
		bulkIn.resize(PaddedSize(bulkIn.size()), 0);
		replySent += size;
		if (replySent == reply.size()) {
			reply.clear();
			replySent = 0;
		}
		requestPending = false;
	}

	// Takes one Bulk-OUT transfer and returns the status for its URB: 0 or kStall. Only the
	// configured stall command sets bulkOutHalted; a malformed transfer fails just its own URB.
	int BulkOut(const unsigned char *data, std::size_t length)
	{
		if (bulkOutHalted || length < kHeaderSize)
			return kStall;
		const Header header = DecodeHeader(data);
		// The complement is computed as an int, so it has to be cut back to one byte before
		// comparing: tag 0x01 expects 0xFE, not 0xFFFFFFFE.
		if (header.tag == 0 || header.tagInverse != static_cast<unsigned char>(~header.tag))
			return kStall;
		if (header.msgId == kDevDepMsgOut) {
			// The length check above keeps this subtraction from wrapping. Bytes beyond
			// transferSize are padding and stay out of the command.
			if (header.transferSize > length - kHeaderSize)
				return kStall;
			command.append(reinterpret_cast<const char *>(data + kHeaderSize), header.transferSize);
			if (!(header.attributes & kAttributeEom))
				return 0;
			// A moved-from string has an unspecified value, so it is cleared explicitly; otherwise
			// the next message might start with leftovers.
			const std::string complete = std::move(command);
			command.clear();
			// The comparison is exact, so a line terminator sent by the program counts. The
			// stalled command is logged but never reaches the instrument.
			if (!stallCommand.empty() && complete == stallCommand) {
				Log("stall on \"" + complete + "\"");
				bulkOutHalted = true;
				return kStall;
			}
			Log("command \"" + complete + "\"");
			instrument->Execute(complete);
			return 0;
		}
		if (header.msgId == kRequestDevDepMsgIn) {
			requestPending = true;
			requestTag = header.tag;
			// A partly sent reply is continued; the instrument is asked only when nothing is left.
			// The buffer is first grown to full capacity for TakeReply to write into, then cut to
			// the size it reports. With no reply, requestPending stays set, so an abort for this
			// tag still finds a transfer in progress.
			if (reply.empty()) {
				std::size_t size = 0;
				reply.resize(SimulatedInstrument::kReplyCapacity);
				if (instrument->RequestReply() && instrument->TakeReply(reply.data(), size))
					reply.resize(size);
				else
					reply.clear();  // nothing to say: Bulk-IN stays silent
			}
			if (!reply.empty())
				QueueTransfer(header.transferSize);
			return 0;
		}
		return kStall;
	}

	// Control transfer; returns the URB status and sets `actual`.
	int Control(unsigned char *setup, std::size_t length, int &actual)
	{
		// The buffer starts with the 8-byte setup packet, whose 16-bit fields are little-endian:
		// bytes 0x2C 0x01 give 0x012C, or 300. The data stage follows in the same buffer.
		const unsigned char requestType = setup[0], request = setup[1];
		const auto value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
		const auto wLength = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
		unsigned char *data = setup + kSetupSize;
		// Limits the answer by both the requested length and the space behind the setup packet.
		// Submit has checked that length is at least kSetupSize, so the subtraction cannot wrap.
		const std::size_t room = std::min<std::size_t>(wLength, length - kSetupSize);
		std::vector<unsigned char> answer;
		if (requestType == kRequestTypeVendorDeviceIn && request == kVendorStatusRequest) {
			unsigned char status[SimulatedInstrument::kStatusBytes];
			instrument->ReadStatus(status);
			answer.assign(status, status + sizeof status);
		} else if (requestType == kRequestTypeClassEndpointIn && request == kInitiateAbortBulkIn) {
			Log("INITIATE_ABORT_BULK_IN tag " + std::to_string(value));
			// The tag must be that of the latest request, and that request must be unanswered or
			// have bytes still queued. Dropping the reply too means the next request starts on a
			// new message, not in the middle of the aborted one.
			const bool inProgress = value == requestTag && (requestPending || !bulkIn.empty());
			if (inProgress) {
				requestPending = false;
				bulkIn.clear();
				reply.clear();
				replySent = 0;
			}
			answer = {inProgress ? kStatusSuccess : kStatusFailed, static_cast<unsigned char>(value)};
		} else if (requestType == kRequestTypeClassEndpointIn && request == kCheckAbortBulkInStatus) {
			// The abort was carried out in full when it was initiated, so there is never anything
			// left to wait for.
			Log("CHECK_ABORT_BULK_IN_STATUS");
			answer = {kStatusSuccess, 0, 0, 0, 0, 0, 0, 0};
		} else if (requestType == kRequestTypeClassEndpointIn && request == kInitiateAbortBulkOut) {
			Log("INITIATE_ABORT_BULK_OUT tag " + std::to_string(value));
			// Drops the fragments received so far, so the next DEV_DEP_MSG_OUT begins a new
			// message.
			command.clear();
			answer = {kStatusSuccess, static_cast<unsigned char>(value)};
		} else if (requestType == kRequestTypeClassEndpointIn && request == kCheckAbortBulkOutStatus) {
			Log("CHECK_ABORT_BULK_OUT_STATUS");
			answer = {kStatusSuccess, 0, 0, 0, 0, 0, 0, 0};
		} else if (requestType == kRequestTypeClassInterfaceIn && request == kInitiateClear) {
			Log("INITIATE_CLEAR");
			// Forgets the unfinished command and everything on its way to the host. A halted
			// Bulk-OUT stays halted until CLEAR_HALT or a reset.
			command.clear();
			bulkIn.clear();
			reply.clear();
			replySent = 0;
			requestPending = false;
			answer = {kStatusSuccess};
		} else if (requestType == kRequestTypeClassInterfaceIn && request == kCheckClearStatus) {
			Log("CHECK_CLEAR_STATUS");
			answer = {kStatusSuccess, 0};
		} else if (!(requestType & 0x80)) {
			actual = 0;  // standard OUT requests (SET_CONFIGURATION and the like) are acknowledged
			return 0;
		} else {
			// Any other IN request, descriptor reads among them, is refused.
			return kStall;
		}
		// A host asking for less than the full answer gets its beginning: wLength 1 returns the
		// status byte alone.
		const std::size_t count = std::min(room, answer.size());
		std::memcpy(data, answer.data(), count);
		actual = static_cast<int>(count);
		return 0;
	}

	// Hands queued bytes to the waiting Bulk-IN URBs, oldest first. A URB completes with whatever
	// is there, even if its buffer is not full: 20 queued bytes and two 16-byte URBs give 16 and
	// 4. Bytes are added to bulkIn only while a URB is being submitted, so the call at the end of
	// Submit is enough.
	void FeedBulkIn()
	{
		for (Urb *pending : urbs) {
			if (bulkIn.empty())
				return;
			usbdevfs_urb *urb = pending->Get();
			if (pending->ready || urb->type != USBDEVFS_URB_TYPE_BULK || urb->endpoint != kBulkIn)
				continue;
			const std::size_t count =
			        std::min<std::size_t>(static_cast<std::size_t>(urb->buffer_length), bulkIn.size());
			std::memcpy(urb->buffer, bulkIn.data(), count);
			bulkIn.erase(bulkIn.begin(), bulkIn.begin() + static_cast<long>(count));
			urb->actual_length = static_cast<int>(count);
			urb->status = 0;
			pending->ready = true;
		}
	}

	// Takes ownership of the URB. Control and Bulk-OUT transfers complete within this call, but
	// the program learns their status only when it reaps them.
	void Submit(Urb *pending)
	{
		usbdevfs_urb *urb = pending->Get();
		auto *buffer = static_cast<unsigned char *>(urb->buffer);
		// A negative length would become a huge size_t, so it is raised to 0 first.
		const auto length = static_cast<std::size_t>(std::max(urb->buffer_length, 0));
		urb->actual_length = 0;
		urb->status = 0;
		if (urb->type == USBDEVFS_URB_TYPE_CONTROL && length >= kSetupSize) {
			urb->status = Control(buffer, length, urb->actual_length);
			pending->ready = true;
		} else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == kBulkOut) {
			urb->status = BulkOut(buffer, length);
			urb->actual_length = urb->status == 0 ? urb->buffer_length : 0;
			pending->ready = true;
		} else if ((urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == kBulkIn) ||
		           urb->type == USBDEVFS_URB_TYPE_INTERRUPT) {
			// Pending (the device NAKs) until there is something to send;
			// the interrupt endpoint never has anything to say here.
		} else {
			urb->status = kStall;
			pending->ready = true;
		}
		// Queued before feeding, so a read submitted after its data is filled at once, while a
		// read submitted earlier is filled by the Bulk-OUT that produces the data.
		urbs.push_back(pending);
		FeedBulkIn();
	}
};

namespace {

// One-shot timer callback. EAGAIN is how usbdevfs says that no URB has completed.
gboolean CompleteNothingReady(gpointer client)
{
	umockdev_ioctl_client_complete(static_cast<UMockdevIoctlClient *>(client), -1, EAGAIN);
	return G_SOURCE_REMOVE;
}

// Answers one ioctl. Each path completes the client exactly once, here or from the timer of a reap
// that found nothing, and returns TRUE to mark the request as handled.
gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer userData)
{
	auto *device = static_cast<UsbtmcIoctlDevice *>(userData);
	const gulong request = umockdev_ioctl_client_get_request(client);
	UMockdevIoctlData *argument = umockdev_ioctl_client_get_arg(client);
	const gsize size = _IOC_SIZE(request);
	UMockdevIoctlData *data = nullptr;
	GError *error = nullptr;
	// The ioctl number encodes the size of its argument, so one call fetches the struct for each
	// request. Requests that encode none, such as RESET and DISCARDURB, leave `data` null and must
	// not use it.
	if (size > 0 && (data = umockdev_ioctl_data_resolve(argument, 0, size, &error)) == nullptr) {
		g_clear_error(&error);
		umockdev_ioctl_client_complete(client, -1, EFAULT);
		return TRUE;
	}
	long result = 0;
	int errorNumber = 0;

	switch (static_cast<unsigned>(request)) {
	case USBDEVFS_GET_CAPABILITIES:
		*reinterpret_cast<guint32 *>(data->data) = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
		        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
		break;
	// The interface belongs to the kernel driver, to a program through usbfs, or to nobody, which
	// is ENODATA.
	case USBDEVFS_GETDRIVER: {
		auto *query = reinterpret_cast<usbdevfs_getdriver *>(data->data);
		if (query->interface == kInterface && device->driverBound)
			g_strlcpy(query->driver, "usbtmc", sizeof query->driver);
		else if (query->interface == kInterface && device->claimed)
			g_strlcpy(query->driver, "usbfs", sizeof query->driver);
		else
			result = -1, errorNumber = ENODATA;
		break;
	}
	// A wrapper that carries a second request for the interface's driver. Detaching needs a bound
	// driver, and attaching is refused while a program holds the claim.
	case USBDEVFS_IOCTL: {
		auto *command = reinterpret_cast<usbdevfs_ioctl *>(data->data);
		if (command->ifno != kInterface)
			result = -1, errorNumber = EINVAL;
		else if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT) && device->driverBound)
			device->driverBound = false;
		else if (command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT) && !device->claimed)
			device->driverBound = true, result = 1;
		else
			result = -1, errorNumber = ENODATA;
		break;
	}
	// Detaches and claims in one step, so unlike CLAIMINTERFACE it does not fail with EBUSY when
	// the kernel driver is bound.
	case USBDEVFS_DISCONNECT_CLAIM:
		device->Log("claim, driver detached");
		device->driverBound = false;
		device->claimed = true;
		break;
	case USBDEVFS_CLAIMINTERFACE:
		if (*reinterpret_cast<unsigned *>(data->data) != kInterface)
			result = -1, errorNumber = ENOENT;
		else if (device->driverBound)
			result = -1, errorNumber = EBUSY;
		else
			device->claimed = true;
		break;
	case USBDEVFS_RELEASEINTERFACE:
		device->claimed = false;
		break;
	case USBDEVFS_CLEAR_HALT: {
		const unsigned endpoint = *reinterpret_cast<unsigned *>(data->data);
		// Other endpoints appear in decimal, so Bulk-IN 0x82 is logged as "CLEAR_HALT 130". Only
		// Bulk-OUT has a halt state to clear.
		device->Log(endpoint == kBulkOut ? "CLEAR_HALT bulk-out" : "CLEAR_HALT " + std::to_string(endpoint));
		if (endpoint == kBulkOut)
			device->bulkOutHalted = false;
		break;
	}
	case USBDEVFS_RESET:
		device->Log("RESET");
		device->bulkOutHalted = false;
		device->bulkIn.clear();
		device->reply.clear();
		device->command.clear();
		break;
	case USBDEVFS_RESETEP:
	case USBDEVFS_SETINTERFACE:
	case USBDEVFS_SETCONFIGURATION:
		break;
	case USBDEVFS_SUBMITURB: {
		auto *urb = reinterpret_cast<usbdevfs_urb *>(data->data);
		// The URB outlives this ioctl, so it takes its own reference; the handler's is dropped at
		// the end.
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
		// The argument is the client's URB address itself.
		const gulong address = *reinterpret_cast<gulong *>(argument->data);
		// Stands unless a waiting URB matches: one that is unknown or already completed cannot be
		// discarded.
		result = -1, errorNumber = EINVAL;
		for (Urb *pending : device->urbs) {
			if (pending->urb->client_addr == address && !pending->ready) {
				// The discarded URB stays in the queue, marked ready, because the program still
				// has to reap it to learn of the cancellation.
				pending->Get()->status = -ENOENT;
				pending->Get()->actual_length = 0;
				pending->ready = true;
				result = 0, errorNumber = 0;
				break;
			}
		}
		break;
	}
	case USBDEVFS_REAPURB:
	case USBDEVFS_REAPURBNDELAY: {
		// Takes the first completed URB, not the first submitted, so a finished Bulk-OUT can
		// overtake a Bulk-IN still waiting for data.
		auto found = std::find_if(device->urbs.begin(), device->urbs.end(), [](Urb *u) { return u->ready; });
		if (found == device->urbs.end()) {
			GSource *timer = g_timeout_source_new(kNothingReadyDelayMs);
			// The timer holds a reference so that the client survives until the callback has run;
			// it is released with the source.
			g_source_set_callback(timer, CompleteNothingReady, g_object_ref(client), g_object_unref);
			// Attached to this thread's own main context, so the delay does not block the handler
			// and the answer comes from the same thread.
			g_source_attach(timer, g_main_context_get_thread_default());
			g_source_unref(timer);
			g_clear_object(&data);
			// Leaves without completing the client, since the timer does that; falling through
			// would answer the call twice.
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
	g_clear_object(&data);
	umockdev_ioctl_client_complete(client, result, errorNumber);
	return TRUE;
}

// umockdev 0.17 signals no "client-vanished"; "connected" going false is
// the node being closed: its URBs and claim go with it, as in the kernel.
void OnConnectedChanged(GObject *client, GParamSpec *, gpointer userData)
{
	auto *device = static_cast<UsbtmcIoctlDevice *>(userData);
	// The signal fires for either change of the property; only a disconnect matters here.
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
	device->claimed = false;
}

void OnClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer userData)
{
	g_signal_connect(client, "notify::connected", G_CALLBACK(OnConnectedChanged), userData);
}

}  // namespace

// The handlers are connected before the caller can attach the device to a node, so no client or
// ioctl is missed. Release it with UsbtmcIoctlDeviceFree.
UsbtmcIoctlDevice *UsbtmcIoctlDeviceNew()
{
	auto *device = new UsbtmcIoctlDevice;
	g_mutex_init(&device->lock);
	device->handler = umockdev_ioctl_base_new();
	g_signal_connect(device->handler, "handle-ioctl", G_CALLBACK(OnIoctl), device);
	g_signal_connect(device->handler, "client-connected", G_CALLBACK(OnClientConnected), device);
	return device;
}

void UsbtmcIoctlDeviceFree(UsbtmcIoctlDevice *device)
{
	// The handlers carry `device` as user data, so they are disconnected before anything they use
	// is freed.
	g_signal_handlers_disconnect_by_data(device->handler, device);
	g_object_unref(device->handler);
	for (Urb *urb : device->urbs)
		FreeUrb(urb);
	g_mutex_clear(&device->lock);
	delete device;
}

void UsbtmcIoctlDeviceStallOn(UsbtmcIoctlDevice *device, const std::string &command)
{
	// Set it before the program starts: BulkOut reads it without the lock. An empty command turns
	// stalling off.
	device->stallCommand = command;
}

bool UsbtmcIoctlDeviceAttach(UsbtmcIoctlDevice *device, UMockdevTestbed *testbed, const char *node, GError **error)
{
	return umockdev_testbed_attach_ioctl(testbed, node, device->handler, error);
}

std::string UsbtmcIoctlDeviceLog(UsbtmcIoctlDevice *device)
{
	// Copied under the lock, as the worker thread may be appending a line.
	g_mutex_lock(&device->lock);
	std::string log = device->log;
	g_mutex_unlock(&device->lock);
	return log;
}
