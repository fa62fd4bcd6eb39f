#pragma once

// Named worker threads. Every thread of the program starts through spawn_thread: it gets its
// name (the OS keeps 15 bytes of it; current_thread_name() keeps all of it for logs), and
// whatever escapes its body is caught and handed to whoever joins it, where a panic is reported.
//
// Thread contract: a WorkerThread handle is owned by one thread at a time; join, wait_for and
// detach are called by that owner. Dropping a handle that was neither joined nor detached joins.

#include "core/io_error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace quillsong {

class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(WorkerThread &&) noexcept = default;
    WorkerThread &operator=(WorkerThread &&other) noexcept;
    ~WorkerThread();

    const std::string &name() const;
    bool joinable() const { return m_thread.joinable(); }
    // Whether the body has returned (or thrown). Never blocks.
    bool is_finished() const;
    // Waits at most timeout for the body to return; true when it has.
    bool wait_for(std::chrono::milliseconds timeout) const;
    // Waits for the thread and returns the description of what escaped its body, or nothing
    // when it returned normally.
    std::optional<std::string> join();
    // Lets the thread run on alone; its failure, if any, is then only logged by nobody.
    void detach();

private:
public:
    struct State;

private:
    friend IoResult<WorkerThread> spawn_thread(std::string name,
                                               std::move_only_function<void()> body);
    WorkerThread(std::shared_ptr<State> state, std::thread thread)
        : m_state(std::move(state)), m_thread(std::move(thread)) {}

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// Starts a thread named name running body. Fails when the system cannot create a thread.
IoResult<WorkerThread> spawn_thread(std::string name, std::move_only_function<void()> body);

// The full name of the calling thread as given to spawn_thread, or "main" for the main thread
// and a thread started some other way.
const std::string &current_thread_name();

// The name as the OS keeps it: at most 15 bytes, not cutting a UTF-8 character.
std::string os_thread_name(std::string_view name);

// Waits until stop is requested or timeout has passed, whichever comes first, and returns
// whether stop was requested. The stop request wakes the wait at once; a token that can never
// be stopped just waits out the timeout.
bool wait_for_stop(std::stop_token stop, std::chrono::nanoseconds timeout);

} // namespace quillsong
