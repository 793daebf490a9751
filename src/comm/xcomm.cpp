// The comm registry: target and comm tables, dispatch of the front end's comm
// requests, and publishing through the interpreter.
#include <ctime>
#include <set>
#include <stdexcept>
#include <string>

#include "comm/xmock.h"
#include "kernel/console.h"
#include "protocol/jmessage.h"

namespace xeus {

namespace {

// The member `key` of a request's content. Content that is not an object
// fails with the JSON library's type error.
const nl::json& member(const xmessage& request, const char* key, const char* msg_type) {
    const nl::json& content = request.content();
    if (!content.is_object()) return content.at(key);
    auto it = content.find(key);
    if (it == content.end()) {
        throw std::runtime_error(std::string(msg_type) + " request lacks \"" + key +
                                 "\" in its content");
    }
    return *it;
}

// Targets whose front-end opens are not answered (set_open_echo). By
// address: a registered target stays where its table put it.
std::set<const xtarget*>& quiet_targets() {
    static auto* quiet = new std::set<const xtarget*>();
    return *quiet;
}

bool open_echo(const xtarget* target) { return quiet_targets().count(target) == 0; }

}  // namespace

void set_open_echo(const xtarget* target, bool echo) {
    if (echo) {
        quiet_targets().erase(target);
    } else {
        quiet_targets().insert(target);
    }
}

xguid new_xguid() { return to_xguid(JMessage::uniq_id()); }

xcomm_manager::xcomm_manager(xkernel_core*) {}

xcomm_manager::~xcomm_manager() = default;

void xcomm_manager::register_comm_target(const std::string& name,
                                         const xtarget::function_type& callback) {
    // Assigned in place: comms of the target keep pointing at the same node.
    xtarget& entry = m_targets[name];
    entry.m_name = name;
    entry.m_callback = callback;
    entry.m_manager = this;
}

void xcomm_manager::unregister_comm_target(const std::string& name) { m_targets.erase(name); }

xtarget& xcomm_manager::target(const std::string& name) { return m_targets[name]; }

void xcomm_manager::register_comm(const xguid& id, xcomm* comm) { m_comms[id] = comm; }

void xcomm_manager::unregister_comm(const xguid& id) { m_comms.erase(id); }

void xcomm_manager::release_comm(const xguid& id, const xcomm* comm) noexcept {
    auto it = m_comms.find(id);
    if (it != m_comms.end() && it->second == comm) m_comms.erase(it);
}

void xcomm_manager::transfer_comm(const xguid& id, const xcomm* from, xcomm* to) noexcept {
    auto it = m_comms.find(id);
    if (it != m_comms.end() && it->second == from) it->second = to;
}

const xcomm_manager::comm_map& xcomm_manager::comms() const& { return m_comms; }

void xcomm_manager::comm_open(const xmessage& request) {
    // Everything the request must carry is read before anything changes.
    const std::string name = member(request, "target_name", "comm_open").get<std::string>();
    const xguid id = to_xguid(member(request, "comm_id", "comm_open"));
    const nl::json& data = member(request, "data", "comm_open");

    auto found = m_targets.find(name);
    // Nothing is written: the kernel closes such a comm towards the front
    // end, which is all the front end needs to know.
    if (found == m_targets.end() || !found->second.accepts_comms()) return;
    xtarget& target = found->second;
    // Registers itself; a callback that keeps the comm moves the entry along.
    const bool echo = open_echo(&target);
    xcomm comm(&target, id);
    target(std::move(comm), request);
    if (echo) comm.send_comm_message("comm_open", get_metadata(), data, target.name());
}

void xcomm_manager::comm_msg(const xmessage& request) {
    const xguid id = to_xguid(member(request, "comm_id", "comm_msg"));
    auto found = m_comms.find(id);
    if (found == m_comms.end()) {
        console::write_line("No such comm registered: " + std::string(id));
        return;
    }
    found->second->handle_message(request);
}

void xcomm_manager::comm_close(const xmessage& request) {
    const xguid id = to_xguid(member(request, "comm_id", "comm_close"));
    auto found = m_comms.find(id);
    if (found == m_comms.end()) {
        console::write_line("No such comm registered: " + std::string(id));
        return;
    }
    found->second->handle_close(request);
    // Looked up again: the handler may have destroyed the comm.
    m_comms.erase(id);
}

nl::json xcomm_manager::get_metadata() const {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char started[21];
    if (std::strftime(started, sizeof started, "%FT%TZ", &utc) == 0) {
        throw std::runtime_error("the current time does not fit the date format");
    }
    return {{"started", started}};
}

xguid xcomm_manager::new_id() const { return new_xguid(); }

void xcomm_manager::publish(const std::string& msg_type, const nl::json& content,
                            const nl::json& metadata) const {
    current_xmock().publish(msg_type, content, metadata);
}

}  // namespace xeus
