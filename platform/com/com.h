// The component platform's core: identifiers, result codes, the reference-counted interface base,
// object creation through a class registry, the task allocator and the automation variant that
// property bags hand out. Creation is in-process only; tests replace or fail any class.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/com/bstr.h"

// ---- identifiers ----------------------------------------------------------------------------------

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool operator==(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}
inline bool operator!=(REFGUID a, REFGUID b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }

extern const GUID GUID_NULL;
extern const IID IID_IUnknown;
extern const IID IID_IPropertyBag;
extern const IID IID_IErrorLog;

// ---- result codes ---------------------------------------------------------------------------------

using HRESULT = int32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using WCHAR = wchar_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPCOLESTR = const wchar_t*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);

// Class contexts; only in-process servers exist here, every context is accepted.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;

// ---- the interface base ---------------------------------------------------------------------------

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

namespace com {

// An atomic reference count starting at 1, for the classes that implement an interface.
class ref_count {
public:
    ULONG add() { return static_cast<ULONG>(count_.fetch_add(1, std::memory_order_relaxed) + 1); }
    // The count after the decrement; the caller deletes the object at 0.
    ULONG drop() { return static_cast<ULONG>(count_.fetch_sub(1, std::memory_order_acq_rel) - 1); }
    LONG value() const { return count_.load(std::memory_order_acquire); }

private:
    std::atomic<LONG> count_{1};
};

// Releases and clears an interface pointer; null is fine.
template <class T>
void safe_release(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

}  // namespace com

// ---- initialisation and creation ------------------------------------------------------------------

// Accepted on any thread, any number of times; nothing to set up.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

// Creates an object of a registered class and asks it for riid. Aggregation is refused.
// REGDB_E_CLASSNOTREG for a class nobody registered; a failure a test set up for the class.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);

namespace com {

// Makes a new object of a class and hands out riid from it (the factory's own reference is dropped).
using class_factory = std::function<HRESULT(REFIID riid, void** ppv)>;

// Adds or replaces the factory of a class for the whole process.
void register_class(REFCLSID clsid, class_factory factory);
// Forgets a class; later creations give REGDB_E_CLASSNOTREG.
void unregister_class(REFCLSID clsid);

// For a test's lifetime, creations of clsid go to another factory (the previous one comes back).
class scoped_class_override {
public:
    scoped_class_override(REFCLSID clsid, class_factory factory);
    ~scoped_class_override();
    scoped_class_override(const scoped_class_override&) = delete;
    scoped_class_override& operator=(const scoped_class_override&) = delete;

private:
    CLSID clsid_;
    class_factory previous_;
    bool had_previous_;
};

// For a test's lifetime, creations of clsid fail with hr; with `after` > 0 the first `after`
// creations still succeed. Counted creations are those of CoCreateInstance.
class scoped_creation_failure {
public:
    scoped_creation_failure(REFCLSID clsid, HRESULT hr, int after = 0);
    ~scoped_creation_failure();
    scoped_creation_failure(const scoped_creation_failure&) = delete;
    scoped_creation_failure& operator=(const scoped_creation_failure&) = delete;

private:
    CLSID clsid_;
};

// How many times CoCreateInstance was asked for clsid (successful or not) since the process began.
int creation_count(REFCLSID clsid);

}  // namespace com

// ---- the task allocator ---------------------------------------------------------------------------

void* CoTaskMemAlloc(size_t size);
void* CoTaskMemRealloc(void* block, size_t size);
void CoTaskMemFree(void* block);

namespace com {

// For a test's lifetime, the task allocator refuses (null) every allocation after the first `after`
// on any thread; blocks still free normally.
class scoped_task_alloc_failure {
public:
    explicit scoped_task_alloc_failure(int after = 0);
    ~scoped_task_alloc_failure();
    scoped_task_alloc_failure(const scoped_task_alloc_failure&) = delete;
    scoped_task_alloc_failure& operator=(const scoped_task_alloc_failure&) = delete;
};

// Blocks handed out by the task allocator and not yet freed (for leak checks in tests).
long task_blocks_outstanding();

}  // namespace com

// A wide text copied into task memory, for out-values the caller frees with CoTaskMemFree.
// Null when out of memory.
wchar_t* CoTaskMemDupString(const wchar_t* text);

// ---- the automation variant -----------------------------------------------------------------------

using VARTYPE = uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_UI4 = 19;

struct VARIANT {
    VARTYPE vt;
    union {
        LONG lVal;
        ULONG ulVal;
        BSTR bstrVal;
    };
};

void VariantInit(VARIANT* v);
// Frees what the variant owns (a BSTR) and makes it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);

// ---- property bags --------------------------------------------------------------------------------

struct IErrorLog : IUnknown {};

struct IPropertyBag : IUnknown {
    // Reads a named property. With v->vt VT_EMPTY or the property's own type the value is copied
    // into v (a BSTR is new and the caller clears it). E_INVALIDARG for an unknown name,
    // E_POINTER for null arguments, E_FAIL when the stored type cannot be given as v->vt.
    virtual HRESULT Read(LPCOLESTR name, VARIANT* v, IErrorLog* log) = 0;
    virtual HRESULT Write(LPCOLESTR name, VARIANT* v) = 0;
};
