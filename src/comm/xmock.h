// The interpreter object that carries the comm manager, and the globals
// through which the comm routines and the registry's publishing find it.
#pragma once

#include <Rinternals.h>

#include <cstdint>

#include "CorvaneKernel.h"

class CorvaneKernel;

class xmock final : public xeus::xinterpreter {
public:
    // Neither pointer is owned. The kernel is remembered by its serial, so a
    // finalized kernel is noticed instead of being reached through a stale
    // address.
    xmock(xeus::xcomm_manager* manager, const CorvaneKernel* kernel);
    ~xmock() override;

    // Nothing in this kernel evaluates through the interpreter: these throw
    // xeus::xunimplemented ("unimpl").
    void configure_impl() override;
    nlohmann::json execute_request_impl(int, const std::string&, bool, bool, const user_expressions*,
                                  bool) override;
    nlohmann::json complete_request_impl(const std::string&, int) override;
    nlohmann::json inspect_request_impl(const std::string&, int, int) override;
    nlohmann::json history_request_impl(const xeus::xhistory_arguments&) override;
    nlohmann::json is_complete_request_impl(const std::string&) override;
    nlohmann::json kernel_info_request_impl() override;
    void input_reply_impl(const std::string&) override;

    void publish(const std::string& msg_type, const nlohmann::json& content,
                 const nlohmann::json& metadata) override;

    // Null once the kernel has been finalized.
    CorvaneKernel* kernel() const;
    // The kernel, or an error saying it is gone.
    CorvaneKernel& live_kernel() const;

private:
    std::uint64_t kernel_serial_;
};

// Both null until init_kernel. _xm leads compiled code to the interpreter;
// R_xm is its R handle (tag "xmock*"), kept alive by the library.
extern xmock* _xm;
extern SEXP R_xm;

// init_kernel's interpreter step: a new xmock with a new, empty comm manager
// and `kernel`, its handle (finalized at exit too), _xm and R_xm. A repeated
// call replaces the previous interpreter, whose handle is released to R's
// garbage collector; earlier registries live on for the comms they hold.
void install_interpreter(CorvaneKernel* kernel);

// _xm, or the error "no xmock available.".
xmock& current_xmock();

// Registers "get_interpreter" and "get_xmock" for R_GetCCallable; called from
// R_init_CorvaneKernel.
void register_comm_callables();

namespace xeus {
// A fresh comm id (JMessage::uniq_id()).
xguid new_xguid();

// Whether a front end's comm_open on `target` is answered with a comm_open
// of the kernel's own (the default). Front ends built on JupyterLab's
// services take that answer for a comm the kernel opens towards a target of
// theirs and, finding none, close the comm at once; targets made in R (the
// widget targets among them) are therefore quiet.
void set_open_echo(const xtarget* target, bool echo);
}  // namespace xeus
