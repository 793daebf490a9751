// The interpreter base class: it carries the comm manager and publishes on
// the kernel's iopub channel.
//
// The request operations exist for interface compatibility; this kernel
// evaluates requests in R and never calls them. The kernel's interpreter
// answers every one of them by throwing xunimplemented, a std::logic_error
// whose what() is "unimpl", so code that catches std::exception sees it.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "xeus/xcomm.hpp"

namespace xeus {

// Thrown by the request operations that an interpreter does not implement.
class xunimplemented : public std::logic_error {
public:
    xunimplemented() : std::logic_error("unimpl") {}
};

struct xhistory_arguments {
    std::string hist_access_type;
    bool output = false;
    bool raw = false;
    int session = 0;
    int start = 0;
    int stop = 0;
    int n = 0;
    std::string pattern;
    bool unique = false;
};

class xinterpreter {
public:
    using user_expressions = std::map<std::string, nl::json>;

    xinterpreter() = default;
    virtual ~xinterpreter() = default;

    xinterpreter(const xinterpreter&) = delete;
    xinterpreter& operator=(const xinterpreter&) = delete;

    virtual void configure_impl() = 0;
    virtual nl::json execute_request_impl(int execution_counter, const std::string& code,
                                          bool silent, bool store_history,
                                          const user_expressions* expressions,
                                          bool allow_stdin) = 0;
    virtual nl::json complete_request_impl(const std::string& code, int cursor_pos) = 0;
    virtual nl::json inspect_request_impl(const std::string& code, int cursor_pos,
                                          int detail_level) = 0;
    virtual nl::json history_request_impl(const xhistory_arguments& args) = 0;
    virtual nl::json is_complete_request_impl(const std::string& code) = 0;
    virtual nl::json kernel_info_request_impl() = 0;
    virtual void input_reply_impl(const std::string& value) = 0;

    // Publishes one message on iopub whose parent is the request being served.
    virtual void publish(const std::string& msg_type, const nl::json& content,
                         const nl::json& metadata) = 0;

    xcomm_manager& comm_manager() const {
        if (p_comm_manager == nullptr) {
            throw std::logic_error("the interpreter has no comm manager");
        }
        return *p_comm_manager;
    }
    void register_comm_manager(xcomm_manager* manager) { p_comm_manager = manager; }

    void display_data(nl::json data, nl::json metadata, nl::json transient) {
        nl::json content = {{"data", std::move(data)},
                            {"metadata", std::move(metadata)},
                            {"transient", std::move(transient)}};
        publish("display_data", content, nl::json::object());
    }

private:
    xcomm_manager* p_comm_manager = nullptr;
};

}  // namespace xeus
