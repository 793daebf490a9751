#include "kernel/debug_state.h"

#include <Rcpp.h>

#include <atomic>
#include <mutex>

#include "kernel/routines.h"
#include "protocol/jmessage.h"
#include "protocol/r_to_json.h"

using nlohmann::json;

namespace debug_state {
namespace {

std::mutex mutex;
std::optional<json> debug_info;     // under mutex
std::optional<json> kernel_info;    // under mutex
std::atomic<bool> computing{false};
std::atomic<bool> pause_asked{false};
std::atomic<long> seq{0};
// Debug requests handed to R and not answered yet: control thread only.
long unanswered = 0;

std::string command_of(const JMessage& request) {
    const json& command = member_or_null(request.content(), "command");
    return command.is_string() ? command.get<std::string>() : std::string();
}

json response(const JMessage& request, const std::string& command, json body) {
    const json& request_seq = member_or_null(request.content(), "seq");
    return {{"type", "response"},
            {"seq", next_seq()},
            {"request_seq", request_seq.is_number_integer() ? request_seq : json(0)},
            {"success", true},
            {"command", command},
            {"body", std::move(body)}};
}

}  // namespace

void set_debug_info(json body) {
    std::lock_guard<std::mutex> lock(mutex);
    debug_info = std::move(body);
}

void set_kernel_info(json content) {
    std::lock_guard<std::mutex> lock(mutex);
    kernel_info = std::move(content);
}

void set_computing(bool now) { computing = now; }

bool take_pause() { return pause_asked.exchange(false); }

long next_seq() { return ++seq; }

void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    debug_info.reset();
    kernel_info.reset();
    computing = false;
    pause_asked = false;
}

std::optional<Answer> answer_at_once(const JMessage& request) {
    const std::string type = request.msg_type();
    std::lock_guard<std::mutex> lock(mutex);
    if (type == "kernel_info_request" && kernel_info) return Answer{"kernel_info_reply", *kernel_info};
    if (type != "debug_request" || unanswered > 0 || !debug_info) return std::nullopt;
    if (command_of(request) != "debugInfo") return std::nullopt;
    return Answer{"debug_reply", response(request, "debugInfo", *debug_info)};
}

bool forwarding(const JMessage& request) {
    if (request.msg_type() != "debug_request") return false;
    ++unanswered;
    if (command_of(request) != "pause" || !computing) return false;
    pause_asked = true;
    return true;
}

void from_r(const std::string& msg_type) {
    if (unanswered > 0 && msg_type == "debug_reply") --unanswered;
}

}  // namespace debug_state

// The routine: R registers answers ("debug_info", "kernel_info": a list),
// says whether a cell computes ("computing": TRUE/FALSE), takes a pause
// ("take_pause") or a sequence number ("seq").
SEXP debug_state_routine(const std::string& what, SEXP value) {
    if (what == "debug_info" || what == "kernel_info") {
        json converted = r_to_json(value);
        if (!converted.is_object()) throw std::invalid_argument(what + " must be a named list");
        if (what == "debug_info") debug_state::set_debug_info(std::move(converted));
        else debug_state::set_kernel_info(std::move(converted));
        return R_NilValue;
    }
    if (what == "computing") {
        debug_state::set_computing(Rcpp::as<bool>(value));
        return R_NilValue;
    }
    if (what == "take_pause") return Rcpp::wrap(debug_state::take_pause());
    if (what == "seq") return Rcpp::wrap(static_cast<double>(debug_state::next_seq()));
    if (what == "reset") {
        debug_state::reset();
        return R_NilValue;
    }
    throw std::invalid_argument("unknown debugger state: " + what);
}
