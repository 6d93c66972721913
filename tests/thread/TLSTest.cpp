/*
 * Checks the record of slots that each thread keeps: which record a thread gets, and when the
 * objects hung in it are disposed. The loading thread uses a static record that outlives a detach,
 * while another thread gets a zero-filled one on first use. Recorder objects write their names
 * into a list owned by the test, which is read after the thread has been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "eskfoundation/thread/TLS.h"

using eskfoundation::thread::ThreadSlots;
using eskfoundation::thread::TLS;

namespace {

// Records its disposal into a shared list.
struct Recorder : TLS::Base {
    Recorder(std::vector<std::string>* events, std::string name)
        : events_(events), name_(std::move(name)) {}
    void ThreadExit() override {
        // The name has to be copied out before the delete, since it dies with the object.
        events_->push_back(name_);
        delete this;
    }

private:
    std::vector<std::string>* events_;
    std::string name_;
};

TEST(TLSTest, LoadingThreadHasTheStaticRecord) {
    ThreadSlots* slots = TLS::Slots();
    EXPECT_TRUE(TLS::IsStaticRecord(slots));
    EXPECT_EQ(TLS::Slots(), slots);
}

TEST(TLSTest, OtherThreadsGetTheirOwnZeroFilledRecord) {
    ThreadSlots* first = nullptr;
    ThreadSlots* again = nullptr;
    bool isStatic = true;
    bool empty = false;
    std::thread thread([&] {
        first = TLS::Slots();
        again = TLS::Slots();
        isStatic = TLS::IsStaticRecord(first);
        // Read inside the thread, because its record must not be touched once the thread has
        // ended.
        empty = first->pool == nullptr && first->spare == nullptr;
    });
    thread.join();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, again) << "made once per thread";
    EXPECT_FALSE(isStatic);
    EXPECT_TRUE(empty);
    EXPECT_NE(first, TLS::Slots());
}

TEST(TLSTest, ThreadExitDisposesSpareBeforePool) {
    std::vector<std::string> events;
    std::thread thread([&] {
        ThreadSlots* slots = TLS::Slots();
        // The pool is set first, so the expected order spare, pool cannot come from the order of
        // assignment.
        slots->pool = new Recorder(&events, "pool");
        slots->spare = new Recorder(&events, "spare");
    });
    thread.join();
    EXPECT_EQ(events, (std::vector<std::string>{"spare", "pool"}));
}

TEST(TLSTest, ThreadExitWithoutRecordDoesNothing) {
    std::atomic<bool> ran{false};
    std::thread thread([&] { ran = true; });
    thread.join();
    EXPECT_TRUE(ran.load());
}

TEST(TLSTest, DetachOnTheLoadingThreadLeavesTheStaticRecord) {
    std::vector<std::string> events;
    ThreadSlots* slots = TLS::Slots();
    // Tests on this thread share the static record, so the borrowed slot must be free now and
    // empty again at the end.
    ASSERT_EQ(slots->spare, nullptr);
    slots->spare = new Recorder(&events, "spare");
    TLS::ThreadDetach();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(TLS::Slots(), slots);
    // ThreadExit deletes the object, so the slot is cleared next; otherwise the disposal at
    // process exit would meet a dangling pointer.
    slots->spare->ThreadExit();
    slots->spare = nullptr;
    EXPECT_EQ(events, std::vector<std::string>{"spare"});
}

// Writes to standard error when disposed, where the exit test can see it.
struct ExitWitness : TLS::Base {
    void ThreadExit() override {
        std::fputs("spare disposed at exit\n", stderr);
        delete this;
    }
};

TEST(TLSDeathTest, ProcessExitDisposesTheStaticRecord) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TLS::Slots()->spare = new ExitWitness();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "spare disposed at exit");
}

}  // namespace
