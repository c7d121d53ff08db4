/*
 * Exercises object creation, the task allocator, variants and identifier comparison. A small
 * reference-counted class stands behind the creation tests; its live-object count shows whether
 * each path released what it made. The overrides and planned failures are scoped objects, so inner
 * blocks mark where their effect ends and the code after them checks that normal behaviour is
 * back.
 */
#include "platform/com/com.h"

#include <gtest/gtest.h>

namespace {

const CLSID CLSID_Probe = {0x1234ABCD, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
const IID IID_IProbe = {0x1234ABCD, 0x0001, 0x0003, {1, 2, 3, 4, 5, 6, 7, 8}};

struct probe final : IUnknown {
    // Constructions minus destructions, so a leaked reference leaves it above its starting value.
    static inline int alive = 0;
    probe() { ++alive; }
    ~probe() override { --alive; }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IProbe) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = this;
        // The pointer handed out carries its own reference, which the receiver must release.
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return count.add(); }
    ULONG Release() override {
        ULONG left = count.drop();
        if (left == 0) delete this;
        return left;
    }
    com::ref_count count;
};

HRESULT make_probe(REFIID riid, void** ppv) {
    auto* p = new probe();
    HRESULT hr = p->QueryInterface(riid, ppv);
    // Drops the reference the constructor started with. After a successful query the count goes
    // from 2 to 1 and the caller owns the object; after E_NOINTERFACE it goes from 1 to 0 and the
    // object is deleted.
    p->Release();
    return hr;
}

TEST(ClassRegistry, CreatesRegisteredClassesAndRefusesOthers) {
    // Starting from a non-null value shows that the refused call itself clears the pointer.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IProbe, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    {
        com::scoped_class_override registered(CLSID_Probe, make_probe);
        ASSERT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IProbe, &out), S_OK);
        EXPECT_EQ(probe::alive, 1);
        EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 0u);
        EXPECT_EQ(probe::alive, 0);
        // An interface the class lacks: no object is left behind.
        EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, GUID_NULL, &out), E_NOINTERFACE);
        EXPECT_EQ(probe::alive, 0);
        // This object is on the stack, so its count must not reach 0, where Release would delete
        // it; creation is refused before the outer object is used.
        probe outer;
        EXPECT_EQ(CoCreateInstance(CLSID_Probe, &outer, CLSCTX_INPROC_SERVER, IID_IProbe, &out), CLASS_E_NOAGGREGATION);
    }
    // The override found no earlier factory, so its end removed the class again.
    EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IProbe, &out), REGDB_E_CLASSNOTREG);
}

TEST(ClassRegistry, TestsMakeTheNthCreationFail) {
    com::scoped_class_override registered(CLSID_Probe, make_probe);
    void* out = nullptr;
    const int before = com::creation_count(CLSID_Probe);
    {
        // One creation is let through, then both following ones fail; leaving the block lifts the
        // failure while the outer override stays registered.
        com::scoped_creation_failure failing(CLSID_Probe, E_OUTOFMEMORY, 1);
        ASSERT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC, IID_IProbe, &out), S_OK);
        static_cast<IUnknown*>(out)->Release();
        EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC, IID_IProbe, &out), E_OUTOFMEMORY);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC, IID_IProbe, &out), E_OUTOFMEMORY);
    }
    ASSERT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC, IID_IProbe, &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
    // Four requests: one allowed, two failed, and one after the failure was lifted.
    EXPECT_EQ(com::creation_count(CLSID_Probe) - before, 4);
    EXPECT_EQ(probe::alive, 0);
}

TEST(TaskAllocator, CountsBlocksAndRefusesOnRequest) {
    const long before = com::task_blocks_outstanding();
    void* a = CoTaskMemAlloc(16);
    ASSERT_NE(a, nullptr);
    a = CoTaskMemRealloc(a, 4096);
    ASSERT_NE(a, nullptr);
    wchar_t* text = CoTaskMemDupString(L"Capture");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, L"Capture");
    // Two blocks, the resized one and the text: the resize did not count a second time.
    EXPECT_EQ(com::task_blocks_outstanding() - before, 2);
    {
        // The budget of 1 goes to the next allocation. The following two are refused, including
        // the one inside CoTaskMemDupString, which passes the null on.
        com::scoped_task_alloc_failure refusing(1);
        void* allowed = CoTaskMemAlloc(8);
        EXPECT_NE(allowed, nullptr);
        EXPECT_EQ(CoTaskMemAlloc(8), nullptr);
        EXPECT_EQ(CoTaskMemDupString(L"x"), nullptr);
        // Freeing works while allocations are refused, and does not give budget back.
        CoTaskMemFree(allowed);
    }
    CoTaskMemFree(a);
    CoTaskMemFree(text);
    CoTaskMemFree(nullptr);
    EXPECT_EQ(com::task_blocks_outstanding(), before);
}

TEST(Variant, ClearFreesTheStringAndEmpties) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"Test Pattern Camera 1");
    EXPECT_EQ(VariantClear(&v), S_OK);  // ASan reports the string if it is not freed
    EXPECT_EQ(v.vt, VT_EMPTY);
    // The pointer must be gone too, so that nothing can reach the freed string through the
    // variant.
    EXPECT_EQ(v.bstrVal, nullptr);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Guids, CompareByValue) {
    GUID a = CLSID_Probe;
    EXPECT_TRUE(a == CLSID_Probe);
    // Flips one bit in the last byte, so a comparison that stopped early would still call the two
    // equal.
    a.Data4[7] ^= 1;
    EXPECT_TRUE(a != CLSID_Probe);
    EXPECT_FALSE(IsEqualGUID(IID_IUnknown, IID_IPropertyBag));
}

}  // namespace
