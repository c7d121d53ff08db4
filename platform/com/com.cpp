/*
 * Creates objects through one process-wide table of class factories, which also holds the request
 * counts and planned failures that tests use. CoCreateInstance goes through take_factory, which
 * counts the request, applies a planned failure and copies out the factory under the registry
 * lock. The task allocator wraps malloc with two atomics: one counts live blocks, the other limits
 * how many more allocations succeed.
 */
#include "platform/com/com.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IPropertyBag = {0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
const IID IID_IErrorLog = {0x3127CA40, 0x446E, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

namespace {

// Compares raw bytes, which works because the 16 bytes of a GUID have no padding. The order is not
// numeric; it only has to be consistent for the maps.
struct guid_less {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct creation_failure {
    HRESULT hr;
    int remaining_successes;
};

struct class_registry {
    std::mutex lock;
    std::map<GUID, com::class_factory, guid_less> factories;
    std::map<GUID, creation_failure, guid_less> failures;
    std::map<GUID, int, guid_less> counts;
};

// Built on first use, so a static initialiser in another source file can already register a class.
class_registry& registry() {
    static class_registry r;
    return r;
}

// Decides under the lock whether this creation fails; hands out the factory otherwise.
HRESULT take_factory(REFCLSID clsid, com::class_factory* factory) {
    class_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Counted before any check, so failed and unregistered requests show up in creation_count too.
    ++r.counts[clsid];
    auto failure = r.failures.find(clsid);
    if (failure != r.failures.end()) {
        // With remaining_successes at 1, the first request lowers it to 0 and goes on to the
        // factory lookup; the second finds 0 and gets hr, as do later ones while the entry stands.
        if (failure->second.remaining_successes > 0) {
            --failure->second.remaining_successes;
        } else {
            return failure->second.hr;
        }
    }
    auto found = r.factories.find(clsid);
    if (found == r.factories.end()) return REGDB_E_CLASSNOTREG;
    *factory = found->second;
    return S_OK;
}

std::atomic<long> g_task_blocks{0};
std::atomic<int> g_task_alloc_budget{-1};  // -1: no limit

// Takes one unit from the budget; a negative budget means no limit. A failed exchange reloads
// budget, so two threads racing for the last unit cannot both get it.
bool task_alloc_allowed() {
    int budget = g_task_alloc_budget.load();
    while (budget >= 0) {
        if (budget == 0) return false;
        if (g_task_alloc_budget.compare_exchange_weak(budget, budget - 1)) return true;
    }
    return true;
}

}  // namespace

HRESULT CoInitialize(void*) { return S_OK; }
HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize() {}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    com::class_factory factory;
    HRESULT hr = take_factory(clsid, &factory);
    if (FAILED(hr)) return hr;
    // The registry lock is already released here, so a factory may create other objects or
    // register classes without deadlocking on the non-recursive mutex.
    return factory(riid, ppv);
}

namespace com {

void register_class(REFCLSID clsid, class_factory factory) {
    class_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.factories[clsid] = std::move(factory);
}

void unregister_class(REFCLSID clsid) {
    class_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.factories.erase(clsid);
}

scoped_class_override::scoped_class_override(REFCLSID clsid, class_factory factory)
    : clsid_(clsid), had_previous_(false) {
    class_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto found = r.factories.find(clsid);
    if (found != r.factories.end()) {
        previous_ = found->second;
        had_previous_ = true;
    }
    r.factories[clsid] = std::move(factory);
}

scoped_class_override::~scoped_class_override() {
    class_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Overrides of one class must end in reverse order of their creation, since each puts back
    // what it found.
    if (had_previous_) {
        r.factories[clsid_] = std::move(previous_);
    } else {
        r.factories.erase(clsid_);
    }
}

scoped_creation_failure::scoped_creation_failure(REFCLSID clsid, HRESULT hr, int after) : clsid_(clsid) {
    class_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.failures[clsid] = creation_failure{hr, after};
}

scoped_creation_failure::~scoped_creation_failure() {
    class_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.failures.erase(clsid_);
}

int creation_count(REFCLSID clsid) {
    class_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto found = r.counts.find(clsid);
    return found == r.counts.end() ? 0 : found->second;
}

scoped_task_alloc_failure::scoped_task_alloc_failure(int after) { g_task_alloc_budget.store(after); }
scoped_task_alloc_failure::~scoped_task_alloc_failure() { g_task_alloc_budget.store(-1); }

long task_blocks_outstanding() { return g_task_blocks.load(); }

}  // namespace com

void* CoTaskMemAlloc(size_t size) {
    if (!task_alloc_allowed()) return nullptr;
    // malloc(0) may return null, which a caller would take for out of memory; asking for one byte
    // avoids that.
    void* block = std::malloc(size ? size : 1);
    if (block) g_task_blocks.fetch_add(1);
    return block;
}

void* CoTaskMemRealloc(void* block, size_t size) {
    if (!block) return CoTaskMemAlloc(size);
    // A resize uses up budget like a new allocation. On refusal the old block stays valid and
    // still belongs to the caller.
    if (!task_alloc_allowed()) return nullptr;
    // The live count does not change, because one block replaces another.
    return std::realloc(block, size ? size : 1);
}

void CoTaskMemFree(void* block) {
    if (!block) return;
    g_task_blocks.fetch_sub(1);
    std::free(block);
}

wchar_t* CoTaskMemDupString(const wchar_t* text) {
    if (!text) return nullptr;
    size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (copy) std::memcpy(copy, text, bytes);
    return copy;
}

void VariantInit(VARIANT* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
    // Zeroing also drops the freed pointer, so a second clear finds VT_EMPTY and frees nothing.
    VariantInit(v);
    return S_OK;
}
