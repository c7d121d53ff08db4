/*
 * Exercises the atomic count, the query by interface name and the hook that runs before a release.
 * Each object adds to a counter outside itself when destroyed, because it cannot be looked at
 * afterwards; the counter must therefore outlive it. Single-threaded tests check the exact counts
 * returned, and the threaded ones look for a lost or doubled step, which would show as a wrong
 * count or number of deletions.
 */
#include "zandrelle/base/if_unknow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace zorv {
namespace {

// The virtual base here and in unknown_object leaves sample_object with a single if_unknow, so the
// counting of unknown_object also serves calls made through this interface.
class ifsample : public virtual if_unknow {
public:
    virtual int sample() = 0;
};

class sample_object : public unknown_object, public ifsample {
public:
    explicit sample_object(std::atomic<int>* deletions) : deletions_(deletions) {}
    ~sample_object() override { ++*deletions_; }
    int sample() override { return 7; }

protected:
    bool implements(const char* id) const override { return std::strcmp(id, "ifsample") == 0; }

private:
    std::atomic<int>* deletions_;
};

TEST(IfUnknow, CountsAcrossThreadsAndDeletesOnce) {
    std::atomic<int> deletions{0};
    // The creator's reference stays with this thread, so the workers move the count between 1 and
    // 9 and cannot delete the object.
    if_unknow* object = new sample_object(&deletions);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([object] {
            for (int i = 0; i < 100000; ++i) {
                object->AddRef();
                object->Release();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(deletions.load(), 0);
    // All 800,000 pairs must cancel out and leave 1, which makes this 2.
    EXPECT_EQ(object->AddRef(), 2);
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(deletions.load(), 1);
}

TEST(IfUnknow, QueryAnswersOnlyForWhatTheObjectImplements) {
    std::atomic<int> deletions{0};
    auto* object = new sample_object(&deletions);

    // A marker that is never dereferenced; being non-null, it tells "untouched" from "set to
    // null".
    if_unknow* out = reinterpret_cast<if_unknow*>(0x1);
    EXPECT_EQ(object->query(nullptr, &out), -1);
    EXPECT_EQ(out, reinterpret_cast<if_unknow*>(0x1));  // untouched
    EXPECT_EQ(object->query("ifsample", nullptr), -1);

    EXPECT_EQ(object->query("ifrender", &out), -1);
    EXPECT_EQ(out, nullptr);

    ASSERT_EQ(object->query("ifsample", &out), 1);
    // A static_cast cannot go down from a virtual base, so the way back to the interface is a
    // dynamic_cast.
    auto* sample = dynamic_cast<ifsample*>(out);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->sample(), 7);
    EXPECT_EQ(out->Release(), 1);  // the query's reference
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(deletions.load(), 1);
}

// An object that a registry holds while it is signed in: Release lets the registry's reference go
// when the caller's would be the last besides it.
class registered_object : public unknown_object {
public:
    explicit registered_object(std::atomic<int>* deletions) : deletions_(deletions) {
        AddRef();  // the registry's
    }
    std::atomic<int> let_go{0};

protected:
    // Protected, so tests cannot delete the object directly; Release still can, through the
    // virtual destructor.
    ~registered_object() override { ++*deletions_; }
    bool implements(const char*) const override { return false; }
    bool before_release(int count) override {
        // A count of 2 is the caller's reference plus the registry's. The exchange lets one thread
        // through and clears the flag before the nested Release, whose own question with count 2
        // then gets false instead of recursing.
        if (count != 2 || !signed_in_.exchange(false)) {
            return false;
        }
        ++let_go;
        // Takes the count from 2 to 1; the outer Release then reads 1 and drops it to 0.
        Release();  // the registry's reference, while the caller's keeps the object
        return true;
    }

private:
    std::atomic<int>* deletions_;
    std::atomic<bool> signed_in_{true};
};

TEST(IfUnknow, ReleaseAsksBeforeDroppingSoARegistrysReferenceGoesWithTheCallersLast) {
    for (int others = 0; others < 3; ++others) {
        SCOPED_TRACE(others);
        std::atomic<int> deletions{0};
        auto* object = new registered_object(&deletions);
        for (int i = 0; i < others; ++i) {
            object->AddRef();
        }
        for (int i = others; i > 0; --i) {
            // With two others the count starts at 4, and these releases return 3 and then 2.
            EXPECT_EQ(object->Release(), 1 + i);  // the registry's is not touched
        }
        EXPECT_EQ(object->let_go.load(), 0);
        EXPECT_EQ(deletions.load(), 0);
        EXPECT_EQ(object->Release(), 0);
        EXPECT_EQ(deletions.load(), 1);
    }
}

TEST(IfUnknow, ConcurrentLastReleasesLetTheRegistryGoOnceAndDeleteOnce) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> deletions{0};
        auto* object = new registered_object(&deletions);
        object->AddRef();  // two callers' references besides the registry's
        std::atomic<int> waiting{2};
        auto release = [&waiting, object] {
            --waiting;
            // Each thread spins until the other has arrived, so that the two releases overlap
            // closely.
            while (waiting.load() > 0) {
            }
            object->Release();
        };
        std::thread a(release);
        std::thread b(release);
        a.join();
        b.join();
        // From 3, one release drops to 2; the other then meets 2, lets the registry's reference go
        // and drops the last one.
        ASSERT_EQ(deletions.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace zorv
