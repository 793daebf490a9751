// The in-process channels of a kernel's ZeroMQ context, in one place.
//
// Output no longer crosses threads as ZeroMQ messages: R's text, the
// captured descriptors and every publication meet in the output path's own
// queue (see output_path.h). What remains is the stop signal.
#pragma once

namespace channels {

// Every background loop of a context subscribes here; one empty message
// ends them all (R's thread publishes it, see stop_signal.h).
constexpr const char* stop_signal = "inproc://sig";

// The iopub thread hears of front ends that leave here (a ZeroMQ monitor of
// its own socket), followed by the kernel object's address, one per kernel.
constexpr const char* iopub_monitor_prefix = "inproc://iopub-monitor-";

// The control thread hands R the requests it does not answer itself, and
// takes R's replies, on a pair bound here (R's thread connects).
constexpr const char* control_pair = "inproc://ctl";

// The built-in client's iopub thread hands what it reads to R's thread here,
// on the client's own context.
constexpr const char* client_iopub = "inproc://iopub";

}  // namespace channels
