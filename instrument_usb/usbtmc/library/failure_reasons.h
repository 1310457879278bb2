// What a user is told about an instrument that cannot be used, in one
// wording for the library's reason lines (reason_lines.h), instrument-list
// and instrument-control.
#pragma once

#include "library_settings.h"
#include "usbtmc_failure.h"

#include <string>
#include <vector>

// Why the instrument cannot be opened, from libusb's error, and what to do
// about it where the user can do something.
std::string OpenProblem(int libusbError);

// Why a call of the session failed, with the timeout it ran under; empty
// for Cause::None.
std::string FailureReason(const SessionFailure &failure, unsigned timeoutMs);

// Why the vendor read `request` failed: as FailureReason, but a refusal
// names the request and what it means for the bytes it reads.
std::string VendorReadReason(const SessionFailure &failure, unsigned timeoutMs, int request);

// What the library says, once a session, of a way the instrument departs
// from the class text that the session takes in stride.
const char *NoticeText(SessionNotice notice);

// What the library says when the recovery has reset the device.
inline constexpr char kResetReason[] = "the instrument answered no clear: it has been reset";
// When the instrument it serves is away, and when it is back.
inline constexpr char kGoneReason[] = "the instrument went away: every line fails until it is back";
inline constexpr char kBackReason[] = "the instrument is back";
// When it was switched off and on (or unplugged) between two lines, no line
// failing: what was set on it is gone.
inline constexpr char kCycledReason[] =
        "the instrument was switched off and on since the last line: it is back, with its power-on settings";

// The instrument bound by its serial number alone (`binding`) is found
// again beside a twin: neither is taken.
std::string TwinsProblem(const DeviceFilter &binding);

// NAME=VALUE is not used: why, and what is in force instead.
std::string UnusedSettingReason(const UnusedSetting &unused);

// INSTRUMENT_USB_DEVICE=VALUE matches none of the attached instruments, each
// named as that kind of value names it; the value and the names as
// ShownText shows them.
std::string MatchesNone(const std::string &value, const std::vector<std::string> &attached);
