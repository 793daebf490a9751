// Comm targets, comms and the registry that dispatches front-end comm
// requests to them.
//
// Compiled code in other packages uses these classes without linking to the
// kernel's library (R loads packages with local symbols): everything here is
// either inline or a virtual function of xcomm_manager, reached through the
// vtable of the one registry object the kernel created. Outside code never
// constructs an xcomm_manager.
//
// All of it runs on R's main thread; nothing is locked.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "xeus/xmessage.hpp"

namespace xeus {

class xcomm;
class xcomm_manager;
class xkernel_core;

class xtarget {
public:
    // Takes over a new comm: a callback that keeps the comm moves it into
    // storage of its own; one that does not lets it close again.
    using function_type = std::function<void(xcomm&&, const xmessage&)>;

    xtarget() = default;
    xtarget(std::string name, function_type callback, xcomm_manager* manager)
        : m_name(std::move(name)), m_callback(std::move(callback)), m_manager(manager) {}

    const std::string& name() const& { return m_name; }
    std::string name() && { return std::move(m_name); }

    // An empty callback throws std::bad_function_call.
    void operator()(xcomm&& comm, const xmessage& request) const {
        m_callback(std::move(comm), request);
    }

    // A target made by xcomm_manager::target() for a name nobody registered
    // has neither, and cannot take comms.
    bool accepts_comms() const { return static_cast<bool>(m_callback) && m_manager != nullptr; }
    xcomm_manager* manager() const { return m_manager; }

    void register_comm(const xguid& id, xcomm* comm) const;
    void unregister_comm(const xguid& id) const;
    void publish_message(const std::string& msg_type, nl::json metadata, nl::json content) const;

private:
    friend class xcomm_manager;

    std::string m_name;
    function_type m_callback;
    xcomm_manager* m_manager = nullptr;
};

// The registry lives for the rest of the process once the kernel made it:
// comms held by outside code reach it through their targets.
class xcomm_manager {
public:
    using comm_map = std::map<xguid, xcomm*>;
    using target_map = std::map<std::string, xtarget>;

    // The kernel core is not used.
    explicit xcomm_manager(xkernel_core* core = nullptr);
    virtual ~xcomm_manager();

    xcomm_manager(const xcomm_manager&) = delete;
    xcomm_manager& operator=(const xcomm_manager&) = delete;

    // A name already registered gets the new callback. A target must stay
    // registered while comms made from it exist.
    virtual void register_comm_target(const std::string& name,
                                      const xtarget::function_type& callback);
    virtual void unregister_comm_target(const std::string& name);
    // Inserts a target without callback when the name is not registered.
    virtual xtarget& target(const std::string& name);

    // Replaces an earlier entry under the same id.
    virtual void register_comm(const xguid& id, xcomm* comm);
    virtual void unregister_comm(const xguid& id);
    // Removes the entry only while it is `comm`, so that a newer comm under
    // the same id stays registered when an older one goes.
    virtual void release_comm(const xguid& id, const xcomm* comm) noexcept;
    // Hands the entry from `from` to `to` if it is `from`'s (a move).
    virtual void transfer_comm(const xguid& id, const xcomm* from, xcomm* to) noexcept;

    virtual const comm_map& comms() const&;
    comm_map comms() && { return static_cast<const xcomm_manager&>(*this).comms(); }

    // Front-end requests. A request without the members it needs, or with an
    // id longer than 55 characters, throws before anything is registered.
    virtual void comm_open(const xmessage& request);
    virtual void comm_msg(const xmessage& request);
    virtual void comm_close(const xmessage& request);

    // {"started": current UTC time, whole seconds}.
    virtual nl::json get_metadata() const;

    // A fresh comm id.
    virtual xguid new_id() const;

    // Publishes on the kernel's iopub channel with the request being served
    // as parent.
    virtual void publish(const std::string& msg_type, const nl::json& content,
                         const nl::json& metadata) const;

private:
    comm_map m_comms;
    target_map m_targets;
};

class xcomm {
public:
    using handler_type = std::function<void(const xmessage&)>;

    // Both register the new comm in its target's registry; the target must
    // accept comms.
    explicit xcomm(xtarget* target);
    xcomm(xtarget* target, const xguid& id);

    // A copy is a second comm on the same target with an id of its own.
    xcomm(const xcomm& other);
    // Takes over the handlers and, if `other` is registered, its entry.
    // Never throws, so containers move comms instead of copying them (a copy
    // would get a new id).
    xcomm(xcomm&& other) noexcept;
    // Drops its own entry and becomes a new comm on other's target; keeps
    // its own handlers.
    xcomm& operator=(const xcomm& other);
    xcomm& operator=(xcomm&& other) noexcept;
    ~xcomm();

    // Publish "comm_open", "comm_close" and "comm_msg"; none changes the
    // registry.
    void open(nl::json metadata, nl::json data) const {
        send_comm_message("comm_open", std::move(metadata), std::move(data), m_target->name());
    }
    void close(nl::json metadata, nl::json data) const {
        send_comm_message("comm_close", std::move(metadata), std::move(data));
    }
    void send(nl::json metadata, nl::json data) const {
        send_comm_message("comm_msg", std::move(metadata), std::move(data));
    }

    void on_message(handler_type handler) { m_message_handler = std::move(handler); }
    void on_close(handler_type handler) { m_close_handler = std::move(handler); }

    // The handler runs on a copy, so it may destroy this comm.
    void handle_message(const xmessage& request) const { run(m_message_handler, request); }
    void handle_close(const xmessage& request) const { run(m_close_handler, request); }

    const xguid& id() const { return m_id; }
    xtarget* target() const { return m_target; }

    void send_comm_message(const std::string& msg_type, nl::json metadata, nl::json data) const {
        publish(msg_type, std::move(metadata), std::move(data), nullptr);
    }
    void send_comm_message(const std::string& msg_type, nl::json metadata, nl::json data,
                           const std::string& target_name) const {
        publish(msg_type, std::move(metadata), std::move(data), &target_name);
    }

private:
    static xtarget* checked(xtarget* target);
    static void run(const handler_type& handler, const xmessage& request) {
        if (!handler) return;
        handler_type call = handler;
        call(request);
    }
    xcomm_manager& manager() const { return *m_target->manager(); }
    void publish(const std::string& msg_type, nl::json metadata, nl::json data,
                 const std::string* target_name) const;

    handler_type m_close_handler;
    handler_type m_message_handler;
    xtarget* m_target;
    xguid m_id;
    bool m_moved_from = false;
};

// ---- inline definitions -------------------------------------------------

inline void xtarget::register_comm(const xguid& id, xcomm* comm) const {
    m_manager->register_comm(id, comm);
}

inline void xtarget::unregister_comm(const xguid& id) const { m_manager->unregister_comm(id); }

inline void xtarget::publish_message(const std::string& msg_type, nl::json metadata,
                                     nl::json content) const {
    m_manager->publish(msg_type, content, metadata);
}

inline xtarget* xcomm::checked(xtarget* target) {
    if (target == nullptr || target->manager() == nullptr) {
        throw std::invalid_argument("a comm needs a target registered with a comm manager");
    }
    return target;
}

inline xcomm::xcomm(xtarget* target) : m_target(checked(target)), m_id(manager().new_id()) {
    manager().register_comm(m_id, this);
}

inline xcomm::xcomm(xtarget* target, const xguid& id) : m_target(checked(target)), m_id(id) {
    manager().register_comm(m_id, this);
}

inline xcomm::xcomm(const xcomm& other) : m_target(other.m_target), m_id(manager().new_id()) {
    manager().register_comm(m_id, this);
}

inline xcomm::xcomm(xcomm&& other) noexcept
    : m_close_handler(std::move(other.m_close_handler)),
      m_message_handler(std::move(other.m_message_handler)),
      m_target(other.m_target),
      m_id(other.m_id) {
    other.m_close_handler = nullptr;
    other.m_message_handler = nullptr;
    other.m_moved_from = true;
    manager().transfer_comm(m_id, &other, this);
}

inline xcomm& xcomm::operator=(const xcomm& other) {
    if (!m_moved_from) manager().release_comm(m_id, this);
    m_target = other.m_target;
    m_id = manager().new_id();
    m_moved_from = false;
    manager().register_comm(m_id, this);
    return *this;
}

inline xcomm& xcomm::operator=(xcomm&& other) noexcept {
    if (this == &other) return *this;
    m_close_handler = std::move(other.m_close_handler);
    m_message_handler = std::move(other.m_message_handler);
    other.m_close_handler = nullptr;
    other.m_message_handler = nullptr;
    if (!m_moved_from) manager().release_comm(m_id, this);
    m_target = other.m_target;
    m_id = other.m_id;
    m_moved_from = false;
    other.m_moved_from = true;
    manager().transfer_comm(m_id, &other, this);
    return *this;
}

inline xcomm::~xcomm() {
    if (!m_moved_from) manager().release_comm(m_id, this);
}

inline void xcomm::publish(const std::string& msg_type, nl::json metadata, nl::json data,
                           const std::string* target_name) const {
    nl::json content = nl::json::object();
    content["comm_id"] = m_id;
    if (target_name != nullptr) content["target_name"] = *target_name;
    content["data"] = std::move(data);
    m_target->publish_message(msg_type, std::move(metadata), std::move(content));
}

}  // namespace xeus
