// Asking the front end that sent the running execute request for a line of
// input, on the kernel's stdin ROUTER socket.
#pragma once

#include <optional>
#include <string>

class CorvaneKernel;

// Sends "input_request" {"prompt", "password"} to the identities of the
// current request and waits for the "input_reply" that answers it, returning
// its "value". Throws, having sent nothing, when no execute request that
// allows input is current or no front end is connected on the stdin channel.
// While waiting, R's pending interrupts are honoured (an Rcpp interrupt
// exception); a reply that comes too late for an earlier request, or is
// badly signed, is dropped.
std::string request_input(CorvaneKernel& kernel, const std::string& prompt, bool password);
// As request_input, but the wait also ends, with nothing, when a request
// waits on R's end of the control channel: R serves it and asks again with
// `resume`, which waits for the answer to the question already sent.
std::optional<std::string> request_input_or_control(CorvaneKernel& kernel,
                                                    const std::string& prompt, bool password,
                                                    bool resume);
