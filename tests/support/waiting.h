// Handshakes with another thread or process: a test goes on once the other
// side has done what it waits for (written a file, gone to sleep in the
// kernel), never after a fixed time. Each wait gives up after a minute, and
// the test then fails.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace vqtest {

// The kernel's id of the calling thread.
inline pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits until `done` answers true; false when it still does not after a
// minute. For states nothing announces (a thread asleep in the kernel, a
// writer queued in a lock): it asks again, giving the processor up in
// between, and never waits a fixed time.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits until `done` answers true of a file that another process writes in
// `folder`: asked once, then again at each change the kernel reports in
// the folder (inotify); false when a minute passes without it.
inline bool whenWritten(const std::string& folder, const std::function<bool()>& done) {
    const int watcher = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watcher < 0) return false;
    const bool watching =
        inotify_add_watch(watcher, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) >= 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    bool answered = false;
    // Asked after the watch is set, so no change between the two is missed.
    while (watching && !(answered = done())) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd changed = {watcher, POLLIN, 0};
        if (poll(&changed, 1, static_cast<int>(left.count())) <= 0) break;
        char events[4096];
        while (read(watcher, events, sizeof(events)) > 0) {
        }
    }
    close(watcher);
    return answered;
}

// Runs `step` on a thread of its own: true when it ends within 20 seconds.
// Otherwise both ends of the FIFO at `fifo` are opened here, which frees an
// open that waits on it, and the result is false: a call that waits on a
// FIFO shows as a failure, not as a hang. A reader freed so goes on to wait
// for bytes (a program that reads its input to the end, started by the
// step); if the step has not ended 20 seconds later, those ends are closed
// again, which gives such a reader the end of the file.
inline bool endsWithoutWaitingOn(const std::string& fifo, const std::function<void()>& step) {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread worker([&] {
        step();
        done.set_value();
    });
    const auto backstop = std::chrono::seconds(20);
    const bool ok = ended.wait_for(backstop) == std::future_status::ready;
    if (!ok) {
        int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && ended.wait_for(backstop) != std::future_status::ready) {
            close(fd);
            fd = -1;
        }
        ended.wait();
        if (fd >= 0) close(fd);
    }
    worker.join();
    return ok;
}

// A thread's kernel id, handed from the thread that publishes it to one that
// waits for it.
class ThreadIdHandoff {
public:
    // Called by the thread itself.
    void publish() {
        std::lock_guard<std::mutex> hold(mutex_);
        id_ = threadId();
        published_.notify_all();
    }
    // The id, or 0 when none was published within a minute.
    pid_t wait() {
        std::unique_lock<std::mutex> hold(mutex_);
        published_.wait_for(hold, std::chrono::minutes(1), [this] { return id_ != 0; });
        return id_;
    }

private:
    std::mutex mutex_;
    std::condition_variable published_;
    pid_t id_ = 0;
};

// What the kernel says of one thread (/proc/<pid>/task/<tid>/status).
struct ThreadState {
    bool exists = false;
    char state = 0;            // 'R' running, 'S' asleep in a system call that waits, ...
    unsigned long sleeps = 0;  // times it gave up the processor to wait (voluntary switches)
};

// Thread `tid` of process `pid` (0: this process).
inline ThreadState threadState(pid_t tid, pid_t pid = 0) {
    const std::string path = (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/task/" +
                             std::to_string(tid) + "/status";
    ThreadState t;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "State:") {
            fields >> t.state;
            t.exists = true;
        } else if (key == "voluntary_ctxt_switches:") {
            fields >> t.sleeps;
        }
    }
    return t;
}

// Waits until the thread is asleep in the kernel (state S) after more than
// `sleptBefore` sleeps; false when it ends first or a minute passes. A
// thread that only calls the waiting function after the test learnt its id
// is then blocked in that function. To see that it woke and waits again,
// pass the sleeps counted while it waited the first time.
inline bool waitUntilAsleep(pid_t tid, unsigned long sleptBefore = 0, pid_t pid = 0) {
    bool gone = false;
    const bool asleep = eventually([&] {
        const ThreadState t = threadState(tid, pid);
        gone = !t.exists || t.state == 'Z' || t.state == 'X';
        return gone || (t.state == 'S' && t.sleeps > sleptBefore);
    });
    return asleep && !gone;
}

}  // namespace vqtest
