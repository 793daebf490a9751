#include "kernel/registration.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq_addon.hpp>

#include "kernel/socket_helpers.h"
#include "protocol/jmessage.h"

using nlohmann::json;

nlohmann::json BoundPorts::as_json() const {
    return {{"shell_port", shell}, {"iopub_port", iopub}, {"stdin_port", stdin_port},
            {"control_port", control}, {"hb_port", hb}};
}

std::string BoundPorts::text() const {
    return "shell " + std::to_string(shell) + ", iopub " + std::to_string(iopub) + ", stdin " +
           std::to_string(stdin_port) + ", control " + std::to_string(control) + ", heartbeat " +
           std::to_string(hb);
}

void register_with_launcher(zmq::context_t& context, const std::string& endpoint,
                            const SigningKey& key, const BoundPorts& ports,
                            std::chrono::milliseconds bound) {
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(endpoint);

    JMessage request(key);
    request.body = {{"header",
                     {{"msg_id", JMessage::uniq_id()},
                      {"msg_type", "handshake_request"},
                      {"session", JMessage::uniq_id()},
                      {"username", "kernel"},
                      {"version", JMessage::protocol_version}}},
                    {"parent_header", json::object()},
                    {"metadata", json::object()},
                    {"content", ports.as_json()}};
    zmq::multipart_t frames = request.to_multipart_t();
    send_all(socket, frames);

    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("the launcher did not acknowledge the registration on " +
                                     endpoint + " within " +
                                     std::to_string(bound.count() / 1000) + " s");
        try {
            if (zmq::poll(&item, 1, left) > 0) break;
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
    }
    zmq::multipart_t answer = recv_all(socket);
    JMessage reply;
    try {
        reply = JMessage::receive(answer, key);
    } catch (const std::exception& e) {
        throw std::runtime_error("the launcher's answer to the registration on " + endpoint +
                                 " cannot be read: " + e.what());
    }
    const json& status = member_or_null(reply.content(), "status");
    if (!(status.is_string() && status.get<std::string>() == "ok")) {
        const json& error = member_or_null(reply.content(), "error");
        throw std::runtime_error("the launcher refused the registration on " + endpoint + ": " +
                                 (error.is_string() ? error.get<std::string>() : status.dump()));
    }
}

void write_bound_ports(const std::string& path, const BoundPorts& ports) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object())
        throw std::runtime_error("cannot write the bound ports back to " + path +
                                 ": it no longer holds a JSON object");
    doc.update(ports.as_json());
    const std::string replacement = path + ".corvane-ports";
    const int fd = ::open(replacement.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write the bound ports back to " + path + ": " +
                                 std::strerror(errno));
    const std::string out = doc.dump(2) + "\n";
    const bool written = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(replacement.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::remove(replacement.c_str());
        throw std::runtime_error("cannot write the bound ports back to " + path + ": " +
                                 std::strerror(error));
    }
}
