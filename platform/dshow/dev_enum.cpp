// The system device enumerator, its monikers and their property bags, over the device registry.
#include <cstring>
#include <memory>

#include "platform/dshow/dshow.h"
#include "platform/dshow/enumerators.h"
#include "platform/dshow/registry_internal.h"

namespace dshow {
namespace {

// A read-only set of string values, copied when the bag is made, so it does not depend on the
// moniker afterwards.
class property_bag final : public IPropertyBag {
public:
    explicit property_bag(std::vector<std::pair<std::wstring, std::wstring>> values) : values_(std::move(values)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IPropertyBag) return E_NOINTERFACE;
        *ppv = static_cast<IPropertyBag*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return count_.add(); }
    ULONG Release() override {
        ULONG left = count_.drop();
        if (left == 0) delete this;
        return left;
    }

    // Looks for an exact, case-sensitive name and returns the first match. The caller owns the
    // returned string and frees it with SysFreeString or VariantClear. An unknown name gives
    // E_INVALIDARG, as "FriendlyName" does for a device without one.
    HRESULT Read(LPCOLESTR name, VARIANT* v, IErrorLog*) override {
        if (!name || !v) return E_POINTER;
        for (const auto& [key, value] : values_) {
            if (key != name) continue;
            // The variant's type on entry is the type the caller asks for. Empty leaves the choice
            // to the bag; anything but a string is refused, as no conversion is done.
            if (v->vt != VT_EMPTY && v->vt != VT_BSTR) return E_FAIL;
            BSTR text = SysAllocString(value.c_str());
            if (!text) return E_OUTOFMEMORY;
            v->vt = VT_BSTR;
            v->bstrVal = text;
            return S_OK;
        }
        return E_INVALIDARG;
    }
    HRESULT Write(LPCOLESTR, VARIANT*) override { return E_FAIL; }

private:
    ~property_bag() = default;
    std::vector<std::pair<std::wstring, std::wstring>> values_;
    com::ref_count count_;
};

// Stands for one device by holding its own copy of the record. No filter exists until BindToObject
// is called, and each call builds a new one.
class device_moniker final : public IMoniker {
public:
    explicit device_moniker(device_record record) : record_(std::move(record)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IMoniker) return E_NOINTERFACE;
        *ppv = static_cast<IMoniker*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return count_.add(); }
    ULONG Release() override {
        ULONG left = count_.drop();
        if (left == 0) delete this;
        return left;
    }

    HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (record_.bind_fails) return E_FAIL;
        device_description description;
        // The record is turned into a full description only now, so a device that can no longer be
        // described fails here and not during enumeration.
        if (!describe_record(record_, &description)) return VFW_E_NO_CAPTURE_HARDWARE;
        IBaseFilter* filter = nullptr;
        HRESULT hr = create_device_filter(description, &filter);
        if (FAILED(hr)) return hr;
        hr = filter->QueryInterface(riid, ppv);
        // Drops the creation reference. If the query succeeded, the caller's reference keeps the
        // filter alive; if it failed, this frees it.
        filter->Release();
        return hr;
    }

    HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (record_.bag_fails) return E_FAIL;
        std::vector<std::pair<std::wstring, std::wstring>> values;
        // A nameless device gets no entry at all rather than an empty one, so reading the name
        // fails and callers have to cope.
        if (record_.has_name) values.emplace_back(L"FriendlyName", record_.entry.friendly_name);
        values.emplace_back(L"DevicePath", record_.entry.device_path);
        auto* bag = new property_bag(std::move(values));
        HRESULT hr = bag->QueryInterface(riid, ppv);
        bag->Release();
        return hr;
    }

    // The display name is the device path, the same text the bag gives as "DevicePath". The caller
    // frees it with CoTaskMemFree.
    HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
        if (!name) return E_POINTER;
        *name = CoTaskMemDupString(record_.entry.device_path.c_str());
        return *name ? S_OK : E_OUTOFMEMORY;
    }

private:
    ~device_moniker() = default;
    device_record record_;
    com::ref_count count_;
};

class system_device_enum final : public ICreateDevEnum {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_ICreateDevEnum) return E_NOINTERFACE;
        *ppv = static_cast<ICreateDevEnum*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return count_.add(); }
    ULONG Release() override {
        ULONG left = count_.drop();
        if (left == 0) delete this;
        return left;
    }

    // An empty category returns S_FALSE and a null enumerator. SUCCEEDED accepts that code, so
    // callers must compare with S_OK or test the pointer before using it.
    HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** e, DWORD) override {
        if (!e) return E_POINTER;
        *e = nullptr;
        std::vector<device_record> records = list_records(category);
        if (records.empty()) return S_FALSE;
        std::vector<IMoniker*> monikers;
        // Each record is moved into its moniker, so the enumerator shows the devices as they were
        // at this call.
        for (device_record& r : records) monikers.push_back(new device_moniker(std::move(r)));
        *e = new item_enumerator<IEnumMoniker, IMoniker>(IID_IEnumMoniker, monikers, nullptr);
        // Gives up the creation references after the enumerator has been built over the monikers;
        // released any earlier, they would be gone before it could take them.
        for (IMoniker* m : monikers) m->Release();
        return S_OK;
    }

private:
    ~system_device_enum() = default;
    com::ref_count count_;
};

}  // namespace

// The query adds the caller's reference before the creation reference is dropped. For an
// unsupported interface, *ppv is null and the Release destroys the object.
HRESULT create_system_device_enum(REFIID riid, void** ppv) {
    auto* e = new system_device_enum();
    HRESULT hr = e->QueryInterface(riid, ppv);
    e->Release();
    return hr;
}

}  // namespace dshow
