// A fatal signal's report reaches the launcher's log. While the kernel
// captures descriptors 1 and 2 into pipes, R's crash report (the "caught
// segfault" lines, the traceback) would go into a pipe whose reader dies with
// the process: the launcher's stderr, and the user, would see nothing.
#pragma once

namespace crash_report {

// The launcher's stdout and stderr while the capture lasts (-1: none). The
// first call with descriptors installs the handlers of the fatal signals,
// which give them back to 1 and 2 and then run the handler that was there
// before (R's own, which writes the report). Async-signal-safe to read.
void keep_launcher_descriptors(int out, int err) noexcept;

// A fatal signal is being handled: R's connections then write straight to
// the descriptors (a lock the faulting code held may never be released).
bool crashing() noexcept;

}  // namespace crash_report
