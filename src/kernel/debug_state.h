// The debugger's state as the control thread sees it. R registers what it
// would answer (the debugger's "debugInfo" body, the kernel_info content)
// each time that changes; the control thread then answers those requests
// itself, at once, even while R computes or waits. An answer is given at
// once only while every debug request handed to R has been answered: a
// "debugInfo" must not overtake the effect of a "setBreakpoints" sent before
// it. A "pause" for a computing cell also interrupts R (the kernel's own
// process only), which takes the interrupt as a stop and answers the pause.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <zmq_addon.hpp>

class JMessage;

namespace debug_state {

// R's thread.
void set_debug_info(nlohmann::json body);
void set_kernel_info(nlohmann::json content);
// A cell with an attached debugger runs (true) or has stopped or ended.
void set_computing(bool computing);
// Whether a pause asked for the running cell: true once per pause.
bool take_pause();
// Sequence numbers of the adapter's responses and events, shared by R and
// the control thread.
long next_seq();
// Everything registered is forgotten (a kernel that ends, tests).
void reset();

struct Answer {
    std::string msg_type;
    nlohmann::json content;
};

// The control thread: an answer it gives itself, or none (the request then
// goes to R).
std::optional<Answer> answer_at_once(const JMessage& request);
// The request is handed to R; true when R is to be interrupted for it.
bool forwarding(const JMessage& request);
// A message of type `msg_type` from R to a front end passes on the control
// channel.
void from_r(const std::string& msg_type);

}  // namespace debug_state
