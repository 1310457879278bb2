// The stand-in itself, rule by rule: each answer that libusb's WinUSB
// backend gives and the stand-in's header lists, called as the library
// calls it. Runs under wine beside the stand-in's libusb-1.0.dll.
#include "usbtmc_protocol.h"

#include <libusb.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The instruments, made at the first libusb_init of the process.
const bool kDevices = [] {
	_putenv_s("INSTRUMENT_USB_STANDIN",
	          "--device --unplug-on *CLS --away 300 "
	          "--device --driver none --device --driver other "
	          "--device --driver composite-none --device --driver denied "
	          "--device --serial SIM0006 --device --languages short "
	          "--device --stall-on *CLS --stall-next-read --srq-after 0 --notification-bytes 8");
	return true;
}();

class Standin : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(kDevices);
		ASSERT_EQ(libusb_init(&context_), LIBUSB_SUCCESS);
	}
	void TearDown() override { libusb_exit(context_); }

	// The device on this port, if the list holds it.
	libusb_device *OnPort(int port)
	{
		libusb_device **list = nullptr;
		const ssize_t count = libusb_get_device_list(context_, &list);
		libusb_device *found = nullptr;
		for (ssize_t i = 0; i < count; ++i) {
			std::uint8_t ports[7] = {};
			if (libusb_get_port_numbers(list[i], ports, 7) == 1 && ports[0] == port)
				found = list[i];
		}
		libusb_free_device_list(list, 1);
		return found;
	}

	static int Command(libusb_device_handle *handle, const char *text, std::uint8_t tag)
	{
		const std::size_t size = std::strlen(text);
		std::vector<unsigned char> message;
		usbtmc::EncodeBulkOut(usbtmc::kDevDepMsgOut, tag, static_cast<std::uint32_t>(size),
		                      usbtmc::kAttributeEom, reinterpret_cast<const unsigned char *>(text), size,
		                      message);
		int transferred = 0;
		return libusb_bulk_transfer(handle, 0x01, message.data(), static_cast<int>(message.size()),
		                            &transferred, 1000);
	}

	libusb_context *context_ = nullptr;
};

TEST_F(Standin, OpenErrorsAreTheBackendsOwn)
{
	libusb_device_handle *handle = nullptr;
	EXPECT_EQ(libusb_open(OnPort(2), &handle), LIBUSB_ERROR_NOT_SUPPORTED);  // no driver: winusb_open
	EXPECT_EQ(libusb_open(OnPort(3), &handle), LIBUSB_ERROR_NOT_SUPPORTED);  // its maker's driver
	EXPECT_EQ(libusb_open(OnPort(4), &handle), LIBUSB_ERROR_NOT_FOUND);  // composite_open
	EXPECT_EQ(libusb_open(OnPort(5), &handle), LIBUSB_ERROR_ACCESS);  // winusbx_open
	EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 0);
}

TEST_F(Standin, ADeviceIsOpenedOnceAtATimeAndBulkNeedsAClaim)
{
	libusb_device *device = OnPort(6);
	libusb_device_handle *handle = nullptr, *second = nullptr;
	ASSERT_EQ(libusb_open(device, &handle), LIBUSB_SUCCESS);
	EXPECT_EQ(libusb_open(device, &second), LIBUSB_ERROR_ACCESS);
	EXPECT_EQ(libusb_kernel_driver_active(handle, 0), LIBUSB_ERROR_NOT_SUPPORTED);
	// Bulk on an unclaimed interface: interface_by_endpoint finds none.
	EXPECT_EQ(Command(handle, "*IDN?", 1), LIBUSB_ERROR_NOT_FOUND);
	// Control needs no claim (auto_claim), but no more than 4,096 bytes.
	unsigned char status[4097] = {};
	EXPECT_EQ(libusb_control_transfer(handle, 0xC0, 9, 0, 0, status, 4, 1000), 4);
	EXPECT_EQ(libusb_control_transfer(handle, 0xC0, 9, 0, 0, status, 4097, 1000), LIBUSB_ERROR_INVALID_PARAM);
	// SET_CONFIGURATION is never sent: the active one completes, another
	// is not supported.
	int active = 0;
	ASSERT_EQ(libusb_get_configuration(handle, &active), LIBUSB_SUCCESS);
	EXPECT_EQ(libusb_set_configuration(handle, active), LIBUSB_SUCCESS);
	EXPECT_EQ(libusb_set_configuration(handle, active + 1), LIBUSB_ERROR_NOT_SUPPORTED);
	ASSERT_EQ(libusb_claim_interface(handle, 0), LIBUSB_SUCCESS);
	EXPECT_EQ(Command(handle, "*IDN?", 1), LIBUSB_SUCCESS);
	libusb_release_interface(handle, 0);
	libusb_close(handle);
	ASSERT_EQ(libusb_open(device, &second), LIBUSB_SUCCESS);
	libusb_close(second);
}

TEST_F(Standin, AStringIsReadInTheFirstLanguageThatStringZeroLists)
{
	libusb_device_handle *handle = nullptr;
	unsigned char text[64] = {};
	ASSERT_EQ(libusb_open(OnPort(6), &handle), LIBUSB_SUCCESS);
	EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, 3, text, sizeof text), 7);
	EXPECT_STREQ(reinterpret_cast<const char *>(text), "SIM0006");
	libusb_close(handle);
	ASSERT_EQ(libusb_open(OnPort(7), &handle), LIBUSB_SUCCESS);  // its string 0 lists no language
	EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, 3, text, sizeof text), LIBUSB_ERROR_IO);
	libusb_close(handle);
}

TEST_F(Standin, StallsOnInPipesAreClearedByWinusbAndShortInterruptReadsKeepTheRest)
{
	libusb_device_handle *handle = nullptr;
	ASSERT_EQ(libusb_open(OnPort(8), &handle), LIBUSB_SUCCESS);
	ASSERT_EQ(libusb_claim_interface(handle, 0), LIBUSB_SUCCESS);
	// AUTO_CLEAR_STALL: a stalled read fails, and WinUSB clears the halt
	// itself; the next read waits for data. An OUT pipe stays halted.
	unsigned char reply[512] = {};
	int transferred = 0;
	EXPECT_EQ(libusb_bulk_transfer(handle, 0x82, reply, sizeof reply, &transferred, 50), LIBUSB_ERROR_PIPE);
	EXPECT_EQ(libusb_bulk_transfer(handle, 0x82, reply, sizeof reply, &transferred, 50), LIBUSB_ERROR_TIMEOUT);
	EXPECT_EQ(Command(handle, "*CLS", 1), LIBUSB_ERROR_PIPE);
	EXPECT_EQ(Command(handle, "*IDN?", 2), LIBUSB_ERROR_PIPE);
	// ALLOW_PARTIAL_READS: the SRQ notification, padded to 8 bytes, comes
	// two bytes a read and then the rest; never OVERFLOW.
	unsigned char notification[8] = {};
	EXPECT_EQ(libusb_interrupt_transfer(handle, 0x83, notification, 2, &transferred, 50), LIBUSB_SUCCESS);
	EXPECT_EQ(transferred, 2);
	EXPECT_EQ(notification[0], usbtmc::kServiceRequestNotification);
	EXPECT_EQ(libusb_interrupt_transfer(handle, 0x83, notification, 8, &transferred, 50), LIBUSB_SUCCESS);
	EXPECT_EQ(transferred, 6);
	EXPECT_EQ(libusb_interrupt_transfer(handle, 0x83, notification, 8, &transferred, 50), LIBUSB_ERROR_TIMEOUT);
	libusb_release_interface(handle, 0);
	libusb_close(handle);
}

TEST_F(Standin, AnUnpluggedDeviceFailsEveryTransferOnItsOldHandleEvenOnceBack)
{
	libusb_device *device = OnPort(1);
	libusb_device_handle *handle = nullptr;
	ASSERT_EQ(libusb_open(device, &handle), LIBUSB_SUCCESS);
	ASSERT_EQ(libusb_claim_interface(handle, 0), LIBUSB_SUCCESS);
	EXPECT_EQ(Command(handle, "*CLS", 1), LIBUSB_SUCCESS);  // executed, then unplugged
	EXPECT_EQ(OnPort(1), nullptr);  // the list leaves it out while it is away
	EXPECT_EQ(Command(handle, "*IDN?", 2), LIBUSB_ERROR_IO);  // at once: ERROR_BAD_COMMAND
	unsigned char status[4] = {};
	EXPECT_EQ(libusb_control_transfer(handle, 0xC0, 9, 0, 0, status, 4, 1000), LIBUSB_ERROR_IO);
	EXPECT_EQ(libusb_clear_halt(handle, 0x01), LIBUSB_ERROR_NO_DEVICE);
	EXPECT_EQ(libusb_reset_device(handle), LIBUSB_SUCCESS);
	libusb_device_handle *again = nullptr;
	EXPECT_EQ(libusb_open(device, &again), LIBUSB_ERROR_NO_DEVICE);
	Sleep(400);
	EXPECT_EQ(OnPort(1), device);  // back, powered on afresh
	EXPECT_EQ(Command(handle, "*IDN?", 3), LIBUSB_ERROR_IO);  // the old handle reaches nothing
	libusb_release_interface(handle, 0);
	libusb_close(handle);
	ASSERT_EQ(libusb_open(device, &again), LIBUSB_SUCCESS);
	ASSERT_EQ(libusb_claim_interface(again, 0), LIBUSB_SUCCESS);
	EXPECT_EQ(Command(again, "*IDN?", 1), LIBUSB_SUCCESS);
	libusb_release_interface(again, 0);
	libusb_close(again);
}

}  // namespace
