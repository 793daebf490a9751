// The kernel's log file: a copy of every line the kernel writes to the
// launcher's stderr, with the time, appended to the file CORVANE_LOG_FILE
// names (read once, at the first line). Launchers that drop a kernel's stderr
// (a hub's spawner, a gateway) keep it there.
#pragma once

#include <string>

namespace kernel_log {

// Appends `text` (whole lines) to the log file, if there is one. Safe from
// any thread; never throws. A file that cannot be opened is said so once,
// on the launcher's stderr.
void copy(const std::string& text) noexcept;

}  // namespace kernel_log
