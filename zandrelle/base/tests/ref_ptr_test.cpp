/*
 * Follows one reference through adopting, retaining, moving, detaching and releasing. The test
 * object can tell its count and adds to an outside counter when destroyed, so a leaked or doubly
 * released reference shows in one of the two numbers.
 */
#include "zandrelle/base/ref_ptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include "zandrelle/base/if_unknow.h"

namespace zorv {
namespace {

class counted_object : public unknown_object {
public:
    explicit counted_object(std::atomic<int>* deletions) : deletions_(deletions) {}
    // The count now, without changing it.
    int count() {
        // AddRef returns the new count, hence the minus one. The caller must hold a reference, or
        // the Release below would delete the object.
        const int now = AddRef() - 1;
        Release();
        return now;
    }

protected:
    ~counted_object() override { ++*deletions_; }
    bool implements(const char*) const override { return false; }

private:
    std::atomic<int>* deletions_;
};

TEST(RefPtr, AdoptTakesTheCallersReferenceAndRetainAddsOne) {
    std::atomic<int> deletions{0};
    auto* object = new counted_object(&deletions);
    {
        const auto adopted = adopt_ref(object);
        EXPECT_EQ(object->count(), 1);
        {
            const auto retained = retain_ref(object);
            EXPECT_EQ(retained.get(), object);
            EXPECT_EQ(object->count(), 2);
        }
        EXPECT_EQ(object->count(), 1);
        EXPECT_EQ(deletions.load(), 0);
    }
    EXPECT_EQ(deletions.load(), 1);
}

TEST(RefPtr, MovesCarryTheOneReferenceAndDetachHandsItOver) {
    std::atomic<int> deletions{0};
    auto* object = new counted_object(&deletions);
    auto first = adopt_ref(object);
    ref_ptr<counted_object> second(std::move(first));
    // The moved-from holder must be empty, or its destructor would release the same reference a
    // second time.
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), object);
    EXPECT_EQ(object->count(), 1);

    ref_ptr<counted_object> third;
    third = std::move(second);
    EXPECT_EQ(third.get(), object);
    EXPECT_EQ(object->count(), 1);

    // The test owns the reference from here on, and the destructor of third has nothing left to
    // release.
    counted_object* handed = third.detach();
    EXPECT_FALSE(third);
    EXPECT_EQ(handed->count(), 1);
    EXPECT_EQ(deletions.load(), 0);
    EXPECT_EQ(handed->Release(), 0);
    EXPECT_EQ(deletions.load(), 1);
}

TEST(RefPtr, ResetAndAssignmentReleaseTheReferenceHeld) {
    std::atomic<int> deletions{0};
    auto holder = adopt_ref(new counted_object(&deletions));
    // The new object is built before the assignment releases the old one, so both exist for a
    // moment.
    holder = adopt_ref(new counted_object(&deletions));  // the first object goes
    EXPECT_EQ(deletions.load(), 1);
    holder.reset();
    EXPECT_EQ(deletions.load(), 2);
    holder.reset();  // empty: nothing more
    EXPECT_EQ(deletions.load(), 2);
    // AddRef is skipped for null. The type is spelt out because it cannot be deduced from nullptr.
    EXPECT_FALSE(retain_ref<counted_object>(nullptr));
}

}  // namespace
}  // namespace zorv
