// Asking the front end that sent the running execute request for a line of
// input, on the kernel's stdin ROUTER socket.
#pragma once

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
