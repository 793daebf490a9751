#include "kernel/output_path.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>

#include "kernel/crash_report.h"
#include "kernel/text_merger.h"

using publication_order::Entry;

namespace {

constexpr std::size_t queue_limit = 8u << 20;  // bytes R may queue ahead
// How often a writer that waits for room looks at R's interrupt flag.
constexpr auto interrupt_check = std::chrono::milliseconds(50);

std::atomic<OutputPath*> active_path{nullptr};
// Set in a forked child, which has no output thread.
volatile bool forked_child = false;

void note_fork() { forked_child = true; }

std::size_t size_of(const zmq::multipart_t& frames) {
    std::size_t size = 0;
    for (const auto& frame : frames) size += frame.size();
    return size;
}

}  // namespace

namespace output {

bool write_active(int stream, const char* data, std::size_t size) {
    if (forked_child || crash_report::crashing()) {
        write_whole(stream == publication_order::err ? 2 : 1, data, size);
        return true;
    }
    OutputPath* path = active_path.load();
    if (!path) return false;
    path->write(stream, data, size);
    return true;
}

}  // namespace output

OutputPath::OutputPath(zmq::context_t& context)
    : context_(context), r_thread_(std::this_thread::get_id()) {
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, note_fork); });
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    active_path.store(this);
}

OutputPath::~OutputPath() {
    OutputPath* self = this;
    active_path.compare_exchange_strong(self, nullptr);
    stop_capture();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void OutputPath::capture(int out_fd, int err_fd) {
    if (capturing() || forked_child) return;
    std::fflush(stdout);
    std::fflush(stderr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pipes_.start(out_fd, err_fd);
    }
    // Line by line, as on a terminal: printf output then keeps its place
    // among what the same code writes to the unbuffered stderr.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // The thread polls the pipes from its next round on.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void OutputPath::stop_capture() noexcept {
    if (!capturing() || forked_child) return;
    std::fflush(stdout);
    std::fflush(stderr);
    std::lock_guard<std::mutex> lock(mutex_);
    pipes_.stop();
}

void OutputPath::thread_started() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
}

void OutputPath::thread_ended() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    fenced_.notify_all();
    space_.notify_all();
}

OutputPath::Taken OutputPath::take() {
    Taken taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.entries.swap(queue_);
        taken.through = entries_queued_;
        queued_bytes_ = 0;
        signalled_ = false;
    }
    space_.notify_all();
    return taken;
}

bool OutputPath::thread_sleeps(bool idle) {
    std::lock_guard<std::mutex> lock(mutex_);
    thread_idle_ = idle;
    return !queue_.empty();
}

ssize_t OutputPath::read_pipe(int stream, char* buffer, std::size_t size) {
    // Read and counted at once: a writer's position is exact.
    std::lock_guard<std::mutex> lock(mutex_);
    return pipes_.read(stream, buffer, size);
}

std::array<int, 2> OutputPath::pipe_fds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {pipes_.fd(0), pipes_.fd(1)};
}

void OutputPath::settled(std::uint64_t through) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_settled_ = through;
}

void OutputPath::pass_fence(std::uint64_t number) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (number > fences_passed_) fences_passed_ = number;
    }
    fenced_.notify_all();
}

void OutputPath::drain_wake() {
    std::uint64_t count;
    while (::read(wake_fd_, &count, sizeof count) > 0) {
    }
}

void OutputPath::enqueue(Entry&& entry, std::size_t bytes, bool may_wait) {
    if (forked_child) return;
    // What compiled code on this thread printed through stdio is in the pipe
    // before the position is taken.
    if (capturing()) std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex_);
    entry.position = pipes_.position();
    queue_.push_back(std::move(entry));
    ++entries_queued_;
    queued_bytes_ += bytes;
    queued_locked(lock, false, may_wait);
}

void OutputPath::queued_locked(std::unique_lock<std::mutex>& lock, bool is_text, bool may_wait) {
    if (!signalled_ && (!is_text || thread_idle_ || queued_bytes_ >= output::merge_limit)) {
        signalled_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
    if (!may_wait) return;
    // The output thread takes no more while a reading front end is far
    // behind: R waits for it, woken when the thread takes the queue. An
    // interrupt (the front end's SIGINT or interrupt_request) ends the wait
    // on R's thread: the write returns and R ends the cell.
    const bool on_r_thread = std::this_thread::get_id() == r_thread_;
    while (running_ && queued_bytes_ > queue_limit) {
        if (on_r_thread && R_interrupts_pending) return;
        space_.wait_for(lock, interrupt_check);
    }
}

void OutputPath::write(int stream, const char* data, std::size_t size) {
    if (size == 0) return;
    if (forked_child) {
        output::write_active(stream, data, size);
        return;
    }
    const int to = stream == publication_order::err ? publication_order::err : publication_order::out;
    if (capturing()) std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex_);
    const publication_order::Position position = pipes_.position();
    // Text that follows text of the same stream, with nothing captured in
    // between, joins it: most writes are small and come in runs.
    if (!queue_.empty()) {
        Entry& last = queue_.back();
        if (last.kind == Entry::Kind::text && last.stream == to && last.position == position &&
            last.text.size() < output::merge_limit) {
            last.text.append(data, size);
            queued_bytes_ += size;
            queued_locked(lock, true);
            return;
        }
    }
    Entry entry;
    entry.kind = Entry::Kind::text;
    entry.stream = to;
    entry.position = position;
    entry.text.assign(data, size);
    queue_.push_back(std::move(entry));
    ++entries_queued_;
    queued_bytes_ += size;
    queued_locked(lock, true);
}

void OutputPath::publish(zmq::multipart_t&& frames) {
    Entry entry;
    entry.kind = Entry::Kind::publication;
    const std::size_t bytes = size_of(frames);
    entry.frames = std::move(frames);
    enqueue(std::move(entry), bytes);
}

void OutputPath::publish_now(zmq::multipart_t&& frames) {
    Entry entry;
    entry.kind = Entry::Kind::publication;
    const std::size_t bytes = size_of(frames);
    entry.frames = std::move(frames);
    enqueue(std::move(entry), bytes, false);
}

void OutputPath::begin_request(std::shared_ptr<const JMessage> request, bool is_execute,
                               zmq::multipart_t&& busy) {
    set_parent(std::move(request), is_execute);
    publish(std::move(busy));
}

void OutputPath::set_parent(std::shared_ptr<const JMessage> request, bool is_execute) {
    Entry parent;
    parent.kind = Entry::Kind::parent;
    parent.parent = std::move(request);
    parent.parent_is_execute = is_execute;
    enqueue(std::move(parent), 0);
}

bool OutputPath::fence(std::chrono::milliseconds bound, bool received) {
    if (forked_child) return true;
    if (capturing()) std::fflush(stdout);
    std::uint64_t number;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return true;
        // Mostly the thread has sent all there was by the time R replies:
        // then a round with it would cost two wake-ups and tell nothing.
        if (!received && queue_.empty() && entries_settled_ == entries_queued_ &&
            pipes_.nothing_unread())
            return true;
        number = ++fences_issued_;
    }
    Entry entry;
    entry.kind = Entry::Kind::fence;
    entry.fence = number;
    entry.fence_received = received;
    enqueue(std::move(entry), 0);
    std::unique_lock<std::mutex> lock(mutex_);
    return fenced_.wait_for(lock, bound, [&] { return fences_passed_ >= number || !running_; });
}
