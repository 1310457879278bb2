// Why the last call of a session failed, as far as the session can tell:
// what the library tells a user beside the caller's own "failed".
#pragma once

struct SessionFailure {
	enum class Cause {
		None,  // the call succeeded, or its arguments were no call at all
		Timeout,  // the device took no message, or sent no reply, in time
		Refused,  // it stalled the endpoint
		OutOfStep,  // it sent what answers no request
		Gone,  // it went away
		Failed,  // the transfer failed otherwise
		TooLong,  // a vendor read of more than a control transfer holds: not sent
	};
	Cause cause = Cause::None;
	bool reading = false;  // while the reply was awaited (else while sending)
	bool heard = false;  // Bulk-IN brought anything while the reply was awaited
	bool skippedOther = false;  // a whole reply to another request came, and was skipped
	bool reset = false;  // the recovery reset the device on the way
	// The message or vendor request failed with not a byte of it moved: it
	// never reached the device.
	bool nothingMoved = false;
};

// How a device departs from the class text in a way the session takes in
// stride, but that the user should know of: said once a session.
enum class SessionNotice : unsigned {
	CommandTag = 1,  // its replies carry the command's bTag, not the request's
	NoHeader = 2,  // it sends its replies without a USBTMC header
	Lagging = 4,  // it kept a request through its abort, and answered one request behind
};
