#include "client/shell.h"

#include <Rcpp.h>

#include <stdexcept>
#include <zmq_addon.hpp>

#include "client/client_sockets.h"
#include "protocol/jmessage.h"

namespace client {
namespace {

constexpr long interrupt_check_ms = 100;

// The JSON library's read-only indexing of a missing member is undefined
// behaviour, so a request that lacks one is refused before it is read.
void require_message(const nlohmann::json& message) {
    // Not an object: the JSON library's own type error for indexing it.
    if (!message.is_object()) (void)message[body_members[0]];
    for (const char* member : body_members) {
        if (!message.contains(member))
            throw std::invalid_argument(std::string("request message lacks \"") + member + "\"");
    }
}

// The four members' compact texts, in their wire order.
void body_texts(const nlohmann::json& message, std::string (&texts)[4]) {
    require_message(message);
    for (int i = 0; i < 4; ++i) texts[i] = dump_compact(message[body_members[i]]);
}

std::string signature_of(const std::string& key, const std::string (&texts)[4]) {
    return body_signature(key, {texts[0], texts[1], texts[2], texts[3]});
}

}  // namespace

void DealerSocket::init_socket(zmq::context_t& context, int port) {
    port_ = port;
    socket_ = connect_local(context, zmq::socket_type::dealer, port);
}

void DealerSocket::close() { close_now(socket_); }

zmq::socket_t& DealerSocket::connected() const {
    if (!socket_) throw std::logic_error("the client's socket is not connected");
    return *socket_;
}

void Shell::execute_request(const std::string& text) {
    // The parser skips a leading UTF-8 byte-order mark.
    const nlohmann::json message = nlohmann::json::parse(text);
    std::string texts[4];
    body_texts(message, texts);

    zmq::multipart_t frames;
    frames.addstr(identity);
    frames.addstr(JMessage::delimiter);
    frames.addstr(signature_of(key_, texts));
    for (std::string& body_text : texts) frames.addstr(std::move(body_text));
    frames.send(connected());
}

std::string Shell::compute_hmac(const nlohmann::json& message) const {
    std::string texts[4];
    body_texts(message, texts);
    return signature_of(key_, texts);
}

std::string Shell::read_reply() {
    zmq::socket_t& socket = connected();
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    // The wait has no time limit, so R's interrupt is the way out of it. A
    // signal to R's thread (SIGINT itself) cuts a wait short with EINTR.
    while (true) {
        int ready = zmq_poll(&item, 1, interrupt_check_ms);
        if (ready > 0) break;
        if (ready < 0 && zmq_errno() != EINTR) throw zmq::error_t();
        Rcpp::checkUserInterrupt();
    }
    zmq::multipart_t frames;
    frames.recv(socket);
    return dump_compact(JMessage::receive(frames, key_).body);
}

}  // namespace client
