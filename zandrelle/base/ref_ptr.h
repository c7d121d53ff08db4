// One reference to a reference-counted object (AddRef/Release, as if_unknow has), held for a scope
// or a member's lifetime and released when the holder goes. Move-only: a copy would have to take
// a reference of its own, and every place that does so says it with retain_ref.
#pragma once

#include <utility>

namespace zorv {

template <typename T>
class ref_ptr {
public:
    ref_ptr() = default;
    ~ref_ptr() { reset(); }

    ref_ptr(ref_ptr&& other) noexcept : object_(other.detach()) {}
    ref_ptr& operator=(ref_ptr&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = other.detach();
        }
        return *this;
    }
    ref_ptr(const ref_ptr&) = delete;
    ref_ptr& operator=(const ref_ptr&) = delete;

    // Takes over a reference the caller holds (the creator's reference of a new object, a
    // reference a registry hands back); nothing is added.
    static ref_ptr adopt(T* object) noexcept { return ref_ptr(object); }
    // Takes a reference of its own: AddRef on a non-null object.
    static ref_ptr retain(T* object) noexcept {
        if (object != nullptr) {
            object->AddRef();
        }
        return ref_ptr(object);
    }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller, who then releases it; the holder is left empty.
    [[nodiscard]] T* detach() noexcept { return std::exchange(object_, nullptr); }
    // Releases the reference now (which may delete the object); the holder is left empty.
    void reset() noexcept {
        if (T* object = detach()) {
            object->Release();
        }
    }

private:
    explicit ref_ptr(T* object) noexcept : object_(object) {}

    T* object_ = nullptr;
};

// ref_ptr<T>::adopt and ref_ptr<T>::retain with the type taken from the pointer.
template <typename T>
ref_ptr<T> adopt_ref(T* object) noexcept {
    return ref_ptr<T>::adopt(object);
}
template <typename T>
ref_ptr<T> retain_ref(T* object) noexcept {
    return ref_ptr<T>::retain(object);
}

}  // namespace zorv
