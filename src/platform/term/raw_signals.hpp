// The signal handlers behind RawMode's restore-on-signal option: while armed, SIGINT, SIGTERM, SIGHUP
// and SIGQUIT put the saved terminal settings back, write a short notice and end the process by the
// same signal.
#pragma once

#include <termios.h>

#include <string_view>

namespace term::detail {

// Arms the handlers for the terminal on `fd`, whose settings to restore are `saved`; `notice` (at most
// 63 bytes, longer is cut) goes to `noticeFd`. Only one arming is in force at a time: false, and
// nothing changed, while another is.
bool armSignalRestore(int fd, const termios& saved, int noticeFd, std::string_view notice);

// Puts back the signal dispositions that were in force before arming.
void disarmSignalRestore();

}  // namespace term::detail
