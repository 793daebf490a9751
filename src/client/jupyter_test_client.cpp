#include "client/jupyter_test_client.h"

#include <Rcpp.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <zmq_addon.hpp>

#include "client/client_sockets.h"
#include "kernel/console.h"
#include "kernel/handles.h"
#include "kernel/routines.h"
#include "protocol/r_unwind.h"

namespace client {
namespace {

constexpr auto interrupt_check_interval = std::chrono::milliseconds(50);

// The stop protocol runs in a finalizer: a failing step is reported and the
// protocol goes on, so that nothing reaches R or ends its process.
template <class Step>
void shutdown_step(const char* what, Step step) noexcept {
    try {
        step();
        return;
    } catch (const std::exception& e) {
        try {
            console::write_line(std::string("test client shutdown, ") + what + ": " + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            console::write_line(std::string("test client shutdown, ") + what + ": unknown failure");
        } catch (...) {
        }
    }
}

void finalize_client(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) return;
    auto* client = static_cast<JupyterTestClient*>(R_ExternalPtrAddr(handle));
    if (client == nullptr) return;
    // Cleared before the object goes, so the handle never leads to freed
    // memory, even while the lines below are written.
    R_ClearExternalPtr(handle);
    shutdown_step("finalizer", [] { console::write_line("deleting test client"); });
    delete client;
    shutdown_step("finalizer", [] {
        console::write_line("attempting to clear the external pointer");
        console::write_line("external pointer for test client cleared");
    });
}

JupyterTestClient& live_client(SEXP handle) {
    return *handles::live<JupyterTestClient>(handle, "test client");
}

}  // namespace

std::string client_key_setting() {
    // Reading the option calls R, which may fail (a key marked as "bytes"
    // cannot be translated, say): unwind-protected, with the answer kept in
    // plain values until R is left.
    enum class Setting { unset, invalid, key } setting = Setting::unset;
    const char* key = nullptr;
    r_unwind_protect([&] {
        SEXP value = Rf_GetOption1(Rf_install(key_option));
        if (value == R_NilValue) return;
        if (TYPEOF(value) != STRSXP || XLENGTH(value) != 1 || STRING_ELT(value, 0) == NA_STRING) {
            setting = Setting::invalid;
            return;
        }
        key = Rf_translateCharUTF8(STRING_ELT(value, 0));
        setting = Setting::key;
    });
    if (setting == Setting::invalid)
        throw std::invalid_argument(std::string("option ") + key_option +
                                    " must be a single string");
    return setting == Setting::key ? std::string(key) : std::string(default_key);
}

JupyterTestClient::JupyterTestClient(std::string key) : shell_(std::move(key)) {}

void JupyterTestClient::start(int hb_port, int iopub_port, int shell_port, int fourth_port,
                              int fifth_port) {
    console::write_line("initializing corvane test client");
    // A context of its own: the client's "inproc://" endpoints never meet a
    // kernel's in the same process, nor another client's.
    context_ = std::make_unique<zmq::context_t>(1, 1023);
    stop_publisher_ = listen_on(*context_, "inproc://sig", zmq::socket_type::pub, false);
    shell_.init_socket(*context_, shell_port);
    fifth_.init_socket(*context_, fifth_port);
    fourth_.init_socket(*context_, fourth_port);
    hb_.start_hb(*context_, hb_port);
    // Connected before the iopub thread's publisher is bound (inproc allows
    // it): the subscription is then in place before anything is forwarded,
    // with no waiting for the thread.
    iopub_inbox_ = subscribe_to(*context_, "inproc://iopub", unbounded_receive);
    iopub_.start_iopub(*context_, iopub_port, shell_.key());
    console::write_line("Waiting for client to start...");
}

JupyterTestClient::~JupyterTestClient() {
    shutdown_step("closing the shell socket", [this] { shell_.close(); });
    shutdown_step("closing a dealer socket", [this] { fourth_.close(); });
    shutdown_step("closing a dealer socket", [this] { fifth_.close(); });
    shutdown_step("closing the iopub inbox", [this] { close_now(iopub_inbox_); });

    bool stop_sent = false;
    shutdown_step("sending the stop signal", [this, &stop_sent] {
        if (!stop_publisher_) return;
        // A PUB socket drops rather than waits; a refusal to wait is no failure.
        (void)stop_publisher_->send(zmq::message_t(), zmq::send_flags::dontwait);
        stop_sent = true;
    });
    if (!stop_sent && context_) {
        // Without the stop signal the threads would wait forever: shutting the
        // context down ends their waits instead.
        zmq_ctx_shutdown(context_->handle());
    }
    shutdown_step("setting linger on the stop publisher", [this] {
        if (!stop_publisher_) return;
        int linger = 0;
        set_option(stop_publisher_->handle(), ZMQ_LINGER, &linger, sizeof linger);
    });

    shutdown_step("joining", [] { console::write_line("Awaiting hb and iopub threads..."); });
    hb_.join();
    shutdown_step("joining", [] { console::write_line("Heartbeat thread shutdown successfully"); });
    iopub_.join();
    shutdown_step("joining", [] { console::write_line("IOPub thread shutdown successfully"); });

    shutdown_step("closing the stop publisher", [this] {
        close_now(stop_publisher_);
        console::write_line("_inproc_sig deleted");
    });
    shutdown_step("destroying the context", [this] {
        // Every socket is closed with linger 0 by now, so this does not wait.
        context_.reset();
        console::write_line("Corvane Test Client successfully destroyed.");
    });
}

void JupyterTestClient::wait_for_hb() const {
    // Asleep between looks for R's interrupt; woken at once by the answer.
    while (!hb_.wait_seen(interrupt_check_interval)) Rcpp::checkUserInterrupt();
}

std::string JupyterTestClient::iopub_recv() {
    if (!iopub_inbox_) throw std::logic_error("the test client has no iopub inbox");
    zmq::multipart_t message;
    if (!message.recv(*iopub_inbox_, ZMQ_DONTWAIT)) return std::string();
    return frame_text(message.front());
}

}  // namespace client

SEXP run_client(int hb_port, int iopub_port, int shell_port, int fourth_port, int fifth_port) {
    auto client = std::make_unique<client::JupyterTestClient>(client::client_key_setting());
    client->start(hb_port, iopub_port, shell_port, fourth_port, fifth_port);
    SEXP handle = handles::make(client.get(), "JupyterTestClient*", client::finalize_client);
    client.release();
    return handle;
}

void client_exec_request(SEXP client, const std::string& request) {
    client::live_client(client).shell().execute_request(request);
}

std::string client_exec_reply(SEXP client) { return client::live_client(client).shell().read_reply(); }

void wait_for_hb(SEXP client) { client::live_client(client).wait_for_hb(); }

std::string iopub_recv(SEXP client) { return client::live_client(client).iopub_recv(); }
