#include "kernel/stdin_channel.h"

#include <Rcpp.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "kernel/output_path.h"
#include "kernel/corvane_kernel.h"
#include "kernel/process.h"
#include "kernel/request_server.h"
#include "protocol/jmessage.h"

using nlohmann::json;

namespace {

// How often R's interrupt flag is looked at while the front end is typing.
constexpr auto interrupt_check = std::chrono::milliseconds(50);

bool allows_input(const JMessage& request) {
    if (request.msg_type() != "execute_request") return false;
    const json& allow = member_or_null(request.content(), "allow_stdin");
    return allow.is_boolean() && allow.get<bool>();
}

// The input request R's thread waits on an answer for (R's thread only): a
// wait cut short for a control request goes on with the same question.
std::string awaited_input;

void send_input_request(CorvaneKernel& kernel, const std::string& prompt, bool password) {
    if (!kernel.stdin_socket()) throw std::runtime_error("the kernel has no stdin channel");
    const JMessage& request = kernel.server().current_request();
    if (!allows_input(request)) {
        throw std::runtime_error(
            "the front end does not accept input for this request (allow_stdin is false)");
    }
    JMessage question = JMessage::answer(
        request, "input_request", {{"prompt", prompt}, {"password", password}}, json::object());
    awaited_input = msg_id_of(question.header());
    zmq::multipart_t message = question.to_multipart_t();
    // An answer still waiting belongs to an earlier question (an interrupted
    // one): front ends send input replies without a parent to tell them by.
    for (zmq::multipart_t stale; stale.recv(*kernel.stdin_socket(), ZMQ_DONTWAIT); stale.clear()) {
    }
    // The prompt R printed before asking must be on the screen first.
    kernel.server().fence(true);
    // The stdin socket refuses identities it has no connection for. A front
    // end connects its channels together and may send its first request
    // before its stdin connection is through: it gets a few seconds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (true) {
        try {
            // sending takes the frames: a refused try must leave the message whole
            zmq::multipart_t attempt = message.clone();
            send_all(*kernel.stdin_socket(), attempt);
            break;
        } catch (const zmq::error_t& e) {
            if (e.num() != EHOSTUNREACH) throw;
            if (std::chrono::steady_clock::now() >= give_up)
                throw std::runtime_error("no front end is connected to the kernel's stdin channel");
        }
        Rcpp::checkUserInterrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The answer to the awaited input request, or nothing when `control` (R's
// end of the control channel) has a request first.
std::optional<std::string> await_input(CorvaneKernel& kernel, zmq::socket_t* control) {
    auto next_launcher_check = std::chrono::steady_clock::now();
    while (true) {
        std::vector<zmq::pollitem_t> items{{kernel.stdin_socket()->handle(), 0, ZMQ_POLLIN, 0}};
        if (control) items.push_back({control->handle(), 0, ZMQ_POLLIN, 0});
        if (poll_items(items, interrupt_check) == 0) {
            Rcpp::checkUserInterrupt();
            if (std::chrono::steady_clock::now() >= next_launcher_check) {
                // A front end that dies while the user is asked leaves
                // nobody to answer.
                if (process::launcher_gone())
                    throw std::runtime_error("the front end that asked for input is gone");
                next_launcher_check = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            }
            continue;
        }
        if (!(items[0].revents & ZMQ_POLLIN)) return std::nullopt;
        zmq::multipart_t frames = recv_all(*kernel.stdin_socket());
        JMessage answer;
        try {
            answer = JMessage::receive(frames, kernel.key());
        } catch (const std::exception& e) {
            // The kernel's log, not the cell that waits for the answer.
            output::write_log(std::string("[corvane] dropped a message on stdin: ") + e.what() + "\n");
            continue;
        }
        // jupyter_client sends its input_reply without a parent header; one
        // that names another request is a late answer to it.
        const std::string parent = msg_id_of(answer.parent());
        if (!parent.empty() && parent != awaited_input) continue;
        if (answer.msg_type() != "input_reply") continue;
        const json& value = member_or_null(answer.content(), "value");
        return value.is_string() ? value.get<std::string>() : std::string();
    }
}

}  // namespace

std::string request_input(CorvaneKernel& kernel, const std::string& prompt, bool password) {
    send_input_request(kernel, prompt, password);
    return *await_input(kernel, nullptr);
}

std::optional<std::string> request_input_or_control(CorvaneKernel& kernel,
                                                    const std::string& prompt, bool password,
                                                    bool resume) {
    if (!resume || awaited_input.empty()) {
        send_input_request(kernel, prompt, password);
    } else if (!kernel.stdin_socket()) {
        throw std::runtime_error("the kernel has no stdin channel");
    }
    return await_input(kernel, &kernel.select_socket("control"));
}
