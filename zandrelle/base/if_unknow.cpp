#include "zandrelle/base/if_unknow.h"

namespace zorv {

int unknown_object::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

int unknown_object::Release() {
    const int left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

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
