/*
 * Hands out media types from a private list, each as a separate copy made by
 * media_type_create_copy. A clone gets its own list and position, so the two advance
 * independently. The optional keep_alive object is referenced for the enumerator's whole life.
 */
#include "platform/dshow/enumerators.h"

namespace dshow {

media_type_enumerator::media_type_enumerator(std::vector<media_type> types, IUnknown* keep_alive, size_t position)
    : types_(std::move(types)), keep_alive_(keep_alive), position_(position) {
    if (keep_alive_) keep_alive_->AddRef();
}

media_type_enumerator::~media_type_enumerator() {
    if (keep_alive_) keep_alive_->Release();
}

HRESULT media_type_enumerator::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
        *ppv = static_cast<IEnumMediaTypes*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG media_type_enumerator::Release() {
    ULONG left = count_.drop();
    if (left == 0) delete this;
    return left;
}

HRESULT media_type_enumerator::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
    if (!types) return E_POINTER;
    if (!fetched && count > 1) return E_POINTER;
    ULONG n = 0;
    // Running out early is no error: with two types left, a count of 5 stores two, sets fetched to
    // 2 and returns S_FALSE.
    while (n < count && position_ < types_.size()) {
        AM_MEDIA_TYPE* copy = media_type_create_copy(&types_[position_].get());
        if (!copy) return E_OUTOFMEMORY;
        types[n++] = copy;
        ++position_;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
}

HRESULT media_type_enumerator::Skip(ULONG count) {
    position_ += count;
    // Landing exactly on the end is still S_OK: from position 3 of 5, Skip(2) succeeds and Skip(3)
    // stops at 5 with S_FALSE.
    if (position_ > types_.size()) {
        position_ = types_.size();
        return S_FALSE;
    }
    return S_OK;
}

HRESULT media_type_enumerator::Reset() {
    position_ = 0;
    return S_OK;
}

HRESULT media_type_enumerator::Clone(IEnumMediaTypes** e) {
    if (!e) return E_POINTER;
    *e = new media_type_enumerator(types_, keep_alive_, position_);
    return S_OK;
}

}  // namespace dshow
