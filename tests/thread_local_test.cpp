#include "utils/threadLocal.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/saved_flags.h"
#include "vqanalyzer.h"

namespace vqc {
// Reaches the key, to take it away behind the holder's back.
struct ThreadLocalTestAccess {
    template <typename T>
    static pthread_key_t key(ThreadLocal<T>& holder) {
        return holder.key;
    }
};
}  // namespace vqc

using vqc::ThreadLocal;
using vqtest::LogCapture;

namespace {

// Counts live values. The tag gives each test its own type, hence its own
// thread_local fallback.
template <int Tag>
struct Probe {
    static std::atomic<int> live;
    Probe() { ++live; }
    ~Probe() { --live; }
    int value = 0;
};
template <int Tag>
std::atomic<int> Probe<Tag>::live{0};

// Checks what one holder gives on the calling thread and on two others: the
// same value on every call of a thread, another one per thread, deleted
// when its thread ends.
template <int Tag>
void expectOneValuePerThread(ThreadLocal<Probe<Tag>>& holder) {
    Probe<Tag>& mine = holder.instance();
    mine.value = 7;
    EXPECT_EQ(&holder.instance(), &mine);
    const int liveBefore = Probe<Tag>::live;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&holder, &mine, t] {
            Probe<Tag>& own = holder.instance();
            EXPECT_NE(&own, &mine);
            EXPECT_EQ(own.value, 0);
            own.value = t + 1;
            EXPECT_EQ(holder.instance().value, t + 1);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(Probe<Tag>::live.load(), liveBefore);
    EXPECT_EQ(holder.instance().value, 7);
}

// Runs each case on a thread of its own: a thread that fell back once keeps
// its fallback value for good.
template <typename Body>
void onFreshThread(Body body) {
    std::thread(body).join();
}

std::vector<std::string> expectedLines(const std::string& message, int err, const char* function,
                                       bool launchMode0) {
    std::vector<std::string> lines{message + strerror(err)};
    if (launchMode0) lines.push_back(std::string("ASSERT: !ret ") + function + "\n");
    return lines;
}

}  // namespace

TEST(ThreadLocalThreads, OneValuePerThreadDeletedWhenTheThreadEnds) {
    LogCapture log;
    {
        ThreadLocal<Probe<0>> holder;
        expectOneValuePerThread(holder);
    }
    EXPECT_TRUE(log.at(vqlog::err).empty());
}

// No key to be had: the failure is logged once and every thread still gets
// a value of its own, the same on every call.
TEST(ThreadLocalThreads, KeyThatCannotBeMadeFallsBackToThreadLocalValues) {
    for (int launchMode : {0, 1}) onFreshThread([launchMode] {
        vqtest::SavedFlags flags;
        TOVU_LAUNCH_MODE = launchMode;
        LogCapture log;
        std::vector<pthread_key_t> taken;
        pthread_key_t key;
        int err = 0;
        while ((err = pthread_key_create(&key, nullptr)) == 0) taken.push_back(key);
        {
            ThreadLocal<Probe<1>> holder;
            for (pthread_key_t k : taken) pthread_key_delete(k);
            EXPECT_EQ(log.at(vqlog::err),
                      expectedLines("Create thread local variable key failed! Err msg: ", err, "ThreadLocal",
                                    launchMode == 0));
            log.clear();
            expectOneValuePerThread(holder);
        }
        EXPECT_TRUE(log.at(vqlog::err).empty()) << "no key, nothing to delete";
    });
}

// The key taken away: storing a thread's value fails, logged once; the
// thread goes on with a thread_local value. Deleting the key then fails.
TEST(ThreadLocalThreads, ValueThatCannotBeStoredFallsBackToThreadLocalValue) {
    for (int launchMode : {0, 1}) onFreshThread([launchMode] {
        vqtest::SavedFlags flags;
        TOVU_LAUNCH_MODE = launchMode;
        LogCapture log;
        {
            ThreadLocal<Probe<2>> holder;
            ASSERT_EQ(pthread_key_delete(vqc::ThreadLocalTestAccess::key(holder)), 0);
            const int liveBefore = Probe<2>::live;
            Probe<2>& first = holder.instance();
            EXPECT_EQ(Probe<2>::live.load(), liveBefore + 1) << "the value not stored is not kept";
            EXPECT_EQ(&holder.instance(), &first);
            EXPECT_EQ(log.at(vqlog::err),
                      expectedLines("Get thread local variable instance failed! Err msg: ", EINVAL, "instance",
                                    launchMode == 0));
            log.clear();
            expectOneValuePerThread(holder);
        }
        // The other threads' failures were logged by expectOneValuePerThread;
        // the last lines are the destructor's.
        std::vector<std::string> lines = log.at(vqlog::err);
        std::vector<std::string> expected = expectedLines("Delete thread local variable key failed! Err msg: ",
                                                          EINVAL, "~ThreadLocal", launchMode == 0);
        ASSERT_GE(lines.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(expected.size()), lines.end()),
                  expected);
    });
}
