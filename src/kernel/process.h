// What the kernel knows and does about its own process: the launcher that
// started it, its children, and the interrupt a front end would send.
#pragma once

#include <chrono>
#include <sys/types.h>
#include <vector>

namespace process {

// True once the launcher that started this kernel has died. Jupyter's
// launchers name themselves in JPY_PARENT_PID; the name counts only when it
// is the process that started this one (its parent when the library was
// loaded), since a launcher on another host may forward its environment and
// name a process that does not exist here, or is some other process. A
// kernel whose launcher is not its parent never ends on this check.
bool launcher_gone();

// Records the current parent as the launcher's candidate; called when the
// library is loaded, before any check.
void remember_parent();

// The processes started by this one and by them, in turn (no order).
std::vector<pid_t> descendants();

// SIGTERM to every descendant, then SIGKILL to those still there after
// `grace`.
void end_descendants(std::chrono::milliseconds grace);

// What a front end's interrupt in signal mode does: jupyter_client signals
// the process group the kernel leads, so children it waits for (a shell
// command, say) stop too; a kernel that leads no group is signalled alone.
void interrupt_as_front_end();

}  // namespace process
