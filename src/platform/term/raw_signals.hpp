// The signal handlers behind RawMode's restore-on-signal option: while armed, every signal whose
// default action ends the process (SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGPIPE, the real-time
// signals, ...), as long as nothing else handles or ignores it, puts the saved terminal settings
// back, writes a short notice and ends the process by the same signal.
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
