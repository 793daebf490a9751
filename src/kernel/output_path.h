// The output path: everything a cell makes reaches the front ends here, in
// the order it was made, and leaves through the one iopub socket.
//
// Writers (any thread; R's thread above all) put entries on one queue:
//   write(stream, bytes)  what R prints: R's sinks point at the library's own
//                         connections (output_connection.cpp), so print, cat
//                         to stdout() or stderr(), message, warning, Rprintf
//                         and REprintf all arrive here, in R's order; also
//                         the text of a stream port's proven client
//   publish(frames)       every iopub message: statuses, inputs, results,
//                         displays, plots, errors, comm messages
//   begin_request(...)    the request now current (and its "busy")
//   fence()               waits until what came before has left the kernel
//                         for every subscriber that reads (its connection
//                         sent it all; before an input request, its peer
//                         acknowledged it): before a reply or an input
//                         request, which leave on other sockets and which a
//                         front end may read first
// Captured descriptors (capture(), capture_pipes.h): fds 1 and 2 of the
// process become pipes; what compiled code, libraries and child processes
// write there is stream text too. The launcher's stderr is kept aside first:
// the kernel's own lines go there (write_log, output_log.h), never into a
// notebook or a file.
//
// The pieces, along the way the data takes: this queue (writers, any
// thread); the capture pipes (used under the queue's lock); the iopub
// thread (iopub_thread.h: takes the queue and reads the pipes, orders them
// by publication_order.h, merges text by text_merger.h, delivers to each
// subscriber by iopub_fanout.h, owns the XPUB socket).
//
// Order. An entry is queued, under the queue lock, with its position: the
// bytes each pipe has received so far (bytes the output thread read, counted
// under the same lock, plus FIONREAD). The output thread reads the pipes,
// then takes the queue, and feeds both to the Sequencer
// (publication_order.h): captured bytes before an entry's position go out
// before it. So text that C code or a finished child wrote before a
// publication comes before it, and R's own text and publications keep R's
// order exactly. Stream text that keeps coming is merged into messages of
// up to 128 KiB (a long write is cut into such), held at most 200 ms (20 ms
// once it stops); the first after a pause goes at once. Text wakes the
// output thread only when it sleeps (or 128 KiB wait); while text keeps coming the thread looks at the queue every
// few milliseconds by itself. Everything else wakes it at once.
//
// Parents. R's text and publications name the request current when they
// were queued. Captured text names the most recent execute request: output
// while no cell runs (a background child) goes to the last cell.
//
// Subscribers (iopub_fanout.h). Every subscriber gets each message behind a
// private topic of its own, and a backlog of its own where its queue in
// ZeroMQ is full: nothing is dropped for a subscriber that reads, and while
// one that reads is 16 MiB behind the thread takes no more, so R's writers
// wait (at most 8 MB queued) and a slow front end gets all of a long print.
// The wait is woken as soon as the thread takes the queue, which it does
// whenever a retry of the backlog finds room; an interrupt ends it. Only a
// subscriber that has taken something while behind holds R: a newcomer that
// never reads does not. One that takes nothing for 1 s is stalled and holds
// no one up (a front end that stops costs the others that second, once):
// it keeps every status, result, display, error and input request, and of
// stream text at most 16 MiB; the rest is counted and its stream says
// "[output truncated: 12.3 MB]" when it reads again. Memory for a stalled
// subscriber is so bounded: 16 MiB of text and 64 MiB of other messages in
// its backlog (beyond that it is given up and its backlog freed), plus
// ZeroMQ's queue of 256 messages of at most 128 KiB (32 MiB); what it held,
// and what ZeroMQ freed when it left, is given back to the system
// (malloc_trim). Before the first
// subscription everything is held for the front end to come (stream text up
// to 64 MiB, then the same note).
//
// Forked children (parallel::mclapply) copy no threads: in a child the
// connections write straight to fds 1 and 2, the inherited pipes, and take
// no lock that a thread of the parent may have held at the fork.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "kernel/capture_pipes.h"
#include "kernel/output_log.h"
#include "kernel/publication_order.h"

class JMessage;

namespace output {

// What R's connections write to, from any thread; false when no output path
// is active (the connection then writes to the process's descriptors).
bool write_active(int stream, const char* data, std::size_t size);

}  // namespace output

class OutputPath {
public:
    explicit OutputPath(zmq::context_t& context);
    // Gives the descriptors back. Never throws. The output thread must have
    // ended (IopubChannel joins it first).
    ~OutputPath();

    OutputPath(const OutputPath&) = delete;
    OutputPath& operator=(const OutputPath&) = delete;

    zmq::context_t& context() { return context_; }

    // Makes `targets` (normally 1 and 2) pipes that the output thread reads.
    // Once only; later calls do nothing. Throws when the system refuses.
    void capture(int out_fd = 1, int err_fd = 2);
    // Safe from any thread: stop_capture() may run on another.
    bool capturing() const { return pipes_.active(); }

    void write(int stream, const char* data, std::size_t size);
    void publish(zmq::multipart_t&& frames);
    // The same without waiting for room behind a slow reader: for threads
    // that must answer whatever the output path does (the control thread).
    void publish_now(zmq::multipart_t&& frames);
    void begin_request(std::shared_ptr<const JMessage> request, bool is_execute,
                       zmq::multipart_t&& busy);
    // The request named as parent of what follows, without a "busy": one
    // that is current again after another was served in its midst.
    void set_parent(std::shared_ptr<const JMessage> request, bool is_execute);
    // Waits until what came before has left the kernel for every reader
    // (with `received`, until their systems acknowledged it: before an
    // input request, which front ends show wherever it lands). False when
    // the output thread did not get there within `bound`.
    bool fence(std::chrono::milliseconds bound, bool received = false);

    // Lets the output thread go on after the stop signal (shutdown).
    void stop_capture() noexcept;

    // The output thread's side (iopub_thread.cpp); nothing else calls these.
    struct Taken {
        std::vector<publication_order::Entry> entries;
        std::uint64_t through = 0;  // entries ever queued, these included
    };
    void thread_started();
    void thread_ended();
    // Everything queued so far; the writers waiting for room are woken.
    Taken take();
    // The thread sleeps until woken (`idle`) or comes back for more by
    // itself; true when entries wait already.
    bool thread_sleeps(bool idle);
    // Up to `size` bytes of a capture pipe, counted as read (CapturePipes::read).
    ssize_t read_pipe(int stream, char* buffer, std::size_t size);
    std::array<int, 2> pipe_fds();
    // Entries up to `through` are out and delivered: a fence after them
    // needs no round with the thread.
    void settled(std::uint64_t through);
    void pass_fence(std::uint64_t number);
    // Readable while entries wait that the thread was told of.
    int wake_fd() const { return wake_fd_; }
    void drain_wake();

private:
    void enqueue(publication_order::Entry&& entry, std::size_t bytes, bool may_wait = true);
    // Under the lock: tells the output thread of what was queued, when it
    // needs telling; then, when `may_wait`, waits while too much is queued:
    // woken as soon as the thread takes the queue, and on R's thread ended
    // early by a pending interrupt, so that the cell can end.
    void queued_locked(std::unique_lock<std::mutex>& lock, bool is_text, bool may_wait = true);

    zmq::context_t& context_;
    std::thread::id r_thread_;                // the thread that made the path

    std::mutex mutex_;
    std::condition_variable space_;    // R's writers wait for room
    std::condition_variable fenced_;   // fence() waits for the output thread
    std::vector<publication_order::Entry> queue_;
    std::size_t queued_bytes_ = 0;
    // The wake-up is written and the thread has not taken the queue since.
    bool signalled_ = false;
    // The thread sleeps until woken. While it is busy with text it comes
    // back for more by itself within a few milliseconds, so text queued
    // meanwhile wakes nobody: a loop of small writes costs no wake-up each.
    bool thread_idle_ = true;
    // Entries ever queued, and how many of them the output thread has sent
    // with nothing held back (no text merging, none waiting for captured
    // bytes) and all of it delivered: when the two agree and the pipes are
    // read, a fence is passed at once.
    std::uint64_t entries_queued_ = 0;
    std::uint64_t entries_settled_ = 0;
    std::uint64_t fences_issued_ = 0;
    std::uint64_t fences_passed_ = 0;
    bool running_ = false;
    CapturePipes pipes_;               // under mutex_

    int wake_fd_ = -1;                 // eventfd: the queue became non-empty
};
