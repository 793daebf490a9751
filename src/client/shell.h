// The client's DEALER connections, and the shell channel that sends R's
// requests and reads the kernel's replies.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <zmq.hpp>

#include "kernel/socket_helpers.h"

namespace client {

class DealerSocket {
public:
    // Connects a DEALER to the local `port`; the kernel need not be there yet.
    void init_socket(zmq::context_t& context, int port);
    void close();
    int port() const { return port_; }

protected:
    zmq::socket_t& connected() const;

    socket_ptr socket_;
    int port_ = 0;
};

class Shell : public DealerSocket {
public:
    static constexpr const char* identity = "8487E89F214545E19FFADD3C8D56E4AC";

    explicit Shell(std::string key) : key_(std::move(key)) {}

    // Sends the request message in `text` (JSON with "header",
    // "parent_header", "metadata" and "content") signed with the client key.
    // Nothing is sent when the text is not such a message.
    void execute_request(const std::string& text);

    // The signature of the four members' compact texts under the client key;
    // the empty text when the key is empty (signing switched off).
    std::string compute_hmac(const nlohmann::json& message) const;

    // The body of the next message on the shell channel as compact JSON,
    // after its signature has been verified. R's interrupts end the wait.
    std::string read_reply();

    const std::string& key() const { return key_; }

private:
    std::string key_;
};

}  // namespace client
