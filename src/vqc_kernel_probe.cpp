#include "vqc_kernel_probe.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/tool.h"

namespace vqc {

thread_local RecompileProbeMutex* RecompileProbeMutex::firstHeld_ = nullptr;

// Gives back, when its thread ends, every mutex the thread still holds:
// otherwise one thread that forgot to unlock would block every later
// recorded recompile of the process.
struct RecompileProbeMutex::ThreadEnd {
    ~ThreadEnd() {
        while (firstHeld_ != nullptr) {
            RecompileProbeMutex* held = firstHeld_;
            firstHeld_ = held->nextHeld_;
            held->nextHeld_ = nullptr;
            held->mutex_.unlock();
        }
    }
};

RecompileProbeMutex::~RecompileProbeMutex() { unlockForThread(); }

bool RecompileProbeMutex::lockForThread() {
    if (heldByThisThread()) return false;
    // Made on the thread's first lock, so that its end releases what it holds.
    static thread_local ThreadEnd threadEnd;
    (void)threadEnd;
    mutex_.lock();
    nextHeld_ = firstHeld_;
    firstHeld_ = this;
    return true;
}

void RecompileProbeMutex::unlockForThread() {
    for (RecompileProbeMutex** link = &firstHeld_; *link != nullptr; link = &(*link)->nextHeld_) {
        if (*link == this) {
            *link = nextHeld_;
            nextHeld_ = nullptr;
            mutex_.unlock();
            return;
        }
    }
}

bool RecompileProbeMutex::heldByThisThread() const {
    for (const RecompileProbeMutex* held = firstHeld_; held != nullptr; held = held->nextHeld_) {
        if (held == this) return true;
    }
    return false;
}

namespace {

// Set until the first record of the process is written; the first recompile
// record then starts the file afresh.
std::atomic<bool> g_probeFirstCall{true};

// The record file in the current directory; false when that cannot be had.
bool probeFilePath(std::string& path) {
    char dir[4096];
    if (getcwd(dir, sizeof dir) == nullptr) return false;
    path = dir;
    path += "/kernelProbe";
    return true;
}

void appendWords(std::string& text, const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        text += word;
        text += ' ';
    }
}

void recordRecompile(const std::vector<InputData*>* inputs, const std::vector<std::string>& args,
                     RecompileProbeMutex& mutex) {
    std::string path;
    if (!probeFilePath(path)) return;
    mutex.lockForThread();
    std::string record = "\nrecompile:\n";
    appendWords(record, args);
    if (inputs != nullptr) {
        for (const InputData* input : *inputs) {
            if (input != nullptr) appendWords(record, input->originOptions);
        }
    }
    record += "\nelipmocer\n";
    // A failed write is not reported: the build goes on without its record.
    if (g_probeFirstCall.exchange(false)) {
        SaveDataToFile(record.data(), record.size(), path.c_str());
    } else {
        AppendDataToFile(record.data(), record.size(), path.c_str());
    }
}

}  // namespace

bool KernelProbeEnabled() {
    static const bool enabled = [] {
        const char* value = getenv("KERNEL_PROBE_ENABLE");
        return value != nullptr && strcmp(value, "1") == 0;
    }();
    return enabled;
}

void KernelProbeLink(const std::vector<std::string>& args, const std::string& script) {
    if (!KernelProbeEnabled()) return;
    try {
        std::string path;
        if (!probeFilePath(path)) return;
        std::string record = "link:\n";
        appendWords(record, args);
        record += "\nknil\nlds:\n";
        record += script;
        record += "\nsdl\n";
        AppendDataToFile(record.data(), record.size(), path.c_str());
        g_probeFirstCall.store(false);
    } catch (const std::bad_alloc&) {
        // No record; the build goes on.
    }
}

void KernelProbe(const std::vector<InputData*>* inputs, const std::vector<std::string>& args,
                 const std::string& script, RecompileProbeMutex& mutex) {
    if (!KernelProbeEnabled()) return;
    if (!script.empty()) {
        KernelProbeLink(args, script);
        return;
    }
    try {
        recordRecompile(inputs, args, mutex);
    } catch (const std::bad_alloc&) {
        // No record; the build goes on.
    }
}

}  // namespace vqc
