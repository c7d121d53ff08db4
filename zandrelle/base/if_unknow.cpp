/*
 * Keeps the count in one atomic integer and deletes the object when it drops to 0; Release asks
 * its hook before each attempt to drop, and query adds the reference for the pointer it hands out.
 */
#include "zandrelle/base/if_unknow.h"

namespace zorv {

int unknown_object::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

int unknown_object::Release() {
    int count = references_.load();
    for (;;) {
        if (before_release(count)) {
            // The hook let a reference go itself, so the count read earlier is stale.
            count = references_.load();
            continue;
        }
        // Fails, and looks again, when another thread changed the count since it was read.
        if (references_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
            break;
        }
    }
    const int left = count - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

bool unknown_object::before_release(int) { return false; }

int unknown_object::query(const char* id, if_unknow** out) {
    if (id == nullptr || out == nullptr) {
        return -1;
    }
    if (!implements(id)) {
        *out = nullptr;
        return -1;
    }
    AddRef();
    *out = this;
    return 1;
}

}  // namespace zorv
