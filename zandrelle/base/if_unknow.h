// The reference-counted interface base of objects handed around by interface (transports,
// sockets, renderers, device channels). Interfaces derive from it virtually, so one object that
// implements several of them carries one count.
#pragma once

#include <atomic>

namespace zorv {

class if_unknow {
public:
    virtual ~if_unknow() = default;
    // The new count.
    virtual int AddRef() = 0;
    // The new count; the object is deleted when it reaches 0.
    virtual int Release() = 0;
    // 1 with *out set to the object (one reference added) when it implements the interface named
    // by id; -1 otherwise (out untouched when id or out is null, else set to null).
    virtual int query(const char* id, if_unknow** out) = 0;
};

// The usual implementation of the three operations: an atomic count that starts at 1 (the
// creator's reference) and a query that answers for the ids the class names in implements().
// Hold a reference for a scope or as a member with ref_ptr (ref_ptr.h).
class unknown_object : public virtual if_unknow {
public:
    int AddRef() override;
    // Drops one reference with a compare-and-swap on the count it read, after asking
    // before_release about that count; deletes the object at 0.
    int Release() override;
    int query(const char* id, if_unknow** out) override;

protected:
    unknown_object() = default;
    // True for the interface ids this object implements.
    virtual bool implements(const char* id) const = 0;
    // Asked by Release with the count it is about to drop: an object that a registry holds while it
    // is signed in lets that reference go here when the caller's would be the last besides it, and
    // answers true so that Release reads the count again. The caller's reference keeps the object
    // alive meanwhile. By default nothing is let go.
    virtual bool before_release(int count);

private:
    std::atomic<int> references_{1};
};

}  // namespace zorv
