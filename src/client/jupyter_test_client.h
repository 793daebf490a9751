// A small Jupyter client that R starts against a kernel on this machine to
// exercise it: requests on the shell channel, the kernel's iopub messages,
// and the first heartbeat answer.
#pragma once

#include <memory>
#include <string>
#include <zmq.hpp>

#include "client/hb.h"
#include "client/iopub.h"
#include "client/shell.h"
#include "kernel/socket_helpers.h"

namespace client {

// The R option that holds the key the client signs and verifies with.
constexpr const char* key_option = "corvane.client_key";
constexpr const char* default_key = "5b1f0e2a-7d34-4e9c-a6b8-0f3c2d9e71a4";

// The key from the option, or the default when the option is unset.
std::string client_key_setting();

class JupyterTestClient {
public:
    explicit JupyterTestClient(std::string key);
    // Stops both threads and closes everything; never throws, whatever fails.
    ~JupyterTestClient();

    JupyterTestClient(const JupyterTestClient&) = delete;
    JupyterTestClient& operator=(const JupyterTestClient&) = delete;

    void start(int hb_port, int iopub_port, int shell_port, int fourth_port, int fifth_port);

    Shell& shell() { return shell_; }
    // Tests break the context underneath a running client through this.
    zmq::context_t* context() { return context_.get(); }
    bool heartbeat_seen() const { return hb_.seen(); }
    // Blocks until the heartbeat has been answered, returning as soon as it
    // is; R's interrupts end the wait.
    void wait_for_hb() const;
    // The next forwarded iopub body, or the empty text when none is waiting.
    std::string iopub_recv();

private:
    std::unique_ptr<zmq::context_t> context_;
    Shell shell_;
    DealerSocket fifth_;
    DealerSocket fourth_;
    socket_ptr iopub_inbox_;
    socket_ptr stop_publisher_;
    HB hb_;
    IOPub iopub_;
};

}  // namespace client
