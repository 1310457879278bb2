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

// What the library says when the recovery has reset the device.
inline constexpr char kResetReason[] = "the instrument answered no clear: it has been reset";
// When the instrument it serves is away, and when it is back.
inline constexpr char kGoneReason[] = "the instrument went away: every line fails until it is back";
inline constexpr char kBackReason[] = "the instrument is back";

// INSTRUMENT_USB_DEVICE=VALUE matches none of the attached instruments, each
// named as that kind of value names it.
std::string MatchesNone(const std::string &value, const std::vector<std::string> &attached);
