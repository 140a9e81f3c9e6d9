// Handshakes with another thread or process: a test goes on once the other
// side has done what it waits for (written a file, gone to sleep in the
// kernel), never after a fixed time. Each wait gives up after a minute, and
// the test then fails.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace vqtest {

// The kernel's id of the calling thread.
inline pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits until `done` answers true; false when it still does not after a
// minute. Asks again at once at first, then every millisecond.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (int asked = 0;; ++asked) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (asked < 1000) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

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
