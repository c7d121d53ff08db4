// Enumerators over a snapshot of interface pointers (pins, filters, monikers) or media types.
#pragma once

#include <vector>

#include "platform/dshow/interfaces.h"

namespace dshow {

// An enumerator of references: each item handed out gets a reference for the caller.
template <class Interface, class Item>
class item_enumerator final : public Interface {
public:
    // Takes a reference on each item; keep_alive (may be null) is held for the enumerator's life.
    item_enumerator(const IID& iid, std::vector<Item*> items, IUnknown* keep_alive, size_t position = 0)
        : iid_(iid), items_(std::move(items)), keep_alive_(keep_alive), position_(position) {
        for (Item* item : items_) item->AddRef();
        if (keep_alive_) keep_alive_->AddRef();
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == iid_) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return count_.add(); }
    ULONG Release() override {
        ULONG left = count_.drop();
        if (left == 0) delete this;
        return left;
    }

    HRESULT Next(ULONG count, Item** out, ULONG* fetched) override {
        if (!out) return E_POINTER;
        if (!fetched && count > 1) return E_POINTER;
        ULONG n = 0;
        while (n < count && position_ < items_.size()) {
            out[n] = items_[position_++];
            out[n]->AddRef();
            ++n;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        position_ += count;
        if (position_ > items_.size()) {
            position_ = items_.size();
            return S_FALSE;
        }
        return S_OK;
    }
    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(Interface** e) override {
        if (!e) return E_POINTER;
        *e = new item_enumerator(iid_, items_, keep_alive_, position_);
        return S_OK;
    }

private:
    ~item_enumerator() override {
        for (Item* item : items_) item->Release();
        if (keep_alive_) keep_alive_->Release();
    }

    IID iid_;
    std::vector<Item*> items_;
    IUnknown* keep_alive_;
    size_t position_;
    com::ref_count count_;
};

// Media types over a snapshot; each type handed out is a task-memory copy the caller deletes.
class media_type_enumerator final : public IEnumMediaTypes {
public:
    media_type_enumerator(std::vector<media_type> types, IUnknown* keep_alive, size_t position = 0);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return count_.add(); }
    ULONG Release() override;
    HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumMediaTypes** e) override;

private:
    ~media_type_enumerator() override;

    std::vector<media_type> types_;
    IUnknown* keep_alive_;
    size_t position_;
    com::ref_count count_;
};

}  // namespace dshow
