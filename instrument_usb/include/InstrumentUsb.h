/* InstrumentUsb.h - the instrument's USB library, as the console calls it.
 *
 * Four C functions, exported from libInstrumentUsb.so (InstrumentUsb.dll on
 * Windows). The console links against whichever build of the library the
 * system loader finds, and relies only on what is written here. Every function
 * that names a device is passed device number 0 by the console.
 *
 * int is 32 bits on every target this project builds for. */
#ifndef INSTRUMENT_USB_H
#define INSTRUMENT_USB_H

#if defined(_WIN32)
#if defined(INSTRUMENT_USB_BUILDING_LIBRARY)
#define INSTRUMENT_USB_API __declspec(dllexport)
#else
#define INSTRUMENT_USB_API __declspec(dllimport)
#endif
#else
#define INSTRUMENT_USB_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Message types of WriteUSB. */
enum {
	INSTRUMENT_USB_MSG_COMMAND = 1, /* carries the bytes of a command */
	INSTRUMENT_USB_MSG_REPLY_REQUEST = 2, /* asks for the reply that the next ReadUSB fetches; no data */
};

/* The largest reply ReadUSB stores: the caller's buffer has this many bytes,
 * and no capacity is passed. */
enum { INSTRUMENT_USB_MAX_REPLY = 524288 };

/* Number of devices attached; 0 when there is none. */
INSTRUMENT_USB_API int GetDeviceNum(void);

/* Vendor-specific control read of up to `length` bytes into `data`.
 * The console's start-up read is request 9, value 0, index 0, length 4. */
INSTRUMENT_USB_API int Vendor_Request_Read(int device, int request, int value, int index, int length,
                                           unsigned char *data);

/* Sends one message. `tag` numbers the caller's messages. Nonzero on success. */
INSTRUMENT_USB_API int WriteUSB(int device, int messageType, int tag, int length, const unsigned char *data);

/* Reads the reply asked for by the last reply request: its bytes go to `data`
 * (at most INSTRUMENT_USB_MAX_REPLY), their number to *length. Nonzero on
 * success; on failure neither *length nor data may be relied on. */
INSTRUMENT_USB_API int ReadUSB(int device, int *length, unsigned char *data);

#ifdef __cplusplus
}
#endif

#endif /* INSTRUMENT_USB_H */
