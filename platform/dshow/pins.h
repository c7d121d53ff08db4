// Pins of the device filters: the common pin base, the capture (output) pin with its stream
// configuration, buffer negotiation and streaming thread, and the fixed pins of analog inputs and
// crossbars.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dshow/device.h"

namespace dshow {

// The state a pin reads from the filter it belongs to.
class pin_owner {
public:
    virtual ~pin_owner() = default;
    virtual FILTER_STATE state() const = 0;
    virtual const stream_context& context() const = 0;
};

// A pin whose reference count is its filter's (the pin lives as long as the filter).
class pin_base : public IPin, public IKsPropertySet {
public:
    pin_base(IUnknown* count_owner, IBaseFilter* info_filter, const pin_owner* owner, std::wstring name,
             PIN_DIRECTION direction, GUID category);
    virtual ~pin_base();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return count_owner_->AddRef(); }
    ULONG Release() override { return count_owner_->Release(); }

    HRESULT ConnectedTo(IPin** pin) override;
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
    HRESULT QueryPinInfo(PIN_INFO* info) override;
    HRESULT QueryDirection(PIN_DIRECTION* dir) override;
    HRESULT QueryId(LPWSTR* id) override;
    HRESULT QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    HRESULT EndOfStream() override { return S_OK; }
    HRESULT BeginFlush() override { return S_OK; }
    HRESULT EndFlush() override { return S_OK; }
    HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    HRESULT Set(REFGUID, DWORD, void*, DWORD, void*, DWORD) override;
    HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instance_length, void* data, DWORD data_length,
                DWORD* returned) override;
    HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

    // A connection inside the device (crossbar to analog input): no references either way.
    void link_internally(pin_base* peer) { internal_peer_ = peer; }
    const std::wstring& name() const { return name_; }

protected:
    // Further interfaces of derived pins; null when none.
    virtual void* query_more(REFIID) { return nullptr; }

    IUnknown* count_owner_;
    IBaseFilter* info_filter_;
    const pin_owner* owner_;
    std::wstring name_;
    PIN_DIRECTION direction_;
    GUID category_;
    std::mutex lock_;
    IPin* peer_ = nullptr;  // a held reference while connected to another filter
    pin_base* internal_peer_ = nullptr;
    media_type connection_;
};

// A pin that never connects to other filters (analog inputs, crossbar pins).
class fixed_pin final : public pin_base {
public:
    using pin_base::pin_base;
    HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return VFW_E_CANNOT_CONNECT_FIXED; }
    HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return VFW_E_CANNOT_CONNECT_FIXED; }
    HRESULT Disconnect() override { return S_FALSE; }
    HRESULT QueryAccept(const AM_MEDIA_TYPE*) override { return S_FALSE; }
    HRESULT EnumMediaTypes(IEnumMediaTypes** e) override;

private:
    static constexpr HRESULT VFW_E_CANNOT_CONNECT_FIXED = static_cast<HRESULT>(0x80040217u);
};

// The capture output pin of a device table.
class capture_pin final : public pin_base, public IAMStreamConfig, public IAMBufferNegotiation {
public:
    capture_pin(IUnknown* count_owner, IBaseFilter* info_filter, const pin_owner* owner,
                const pin_description& description);
    ~capture_pin() override;

    HRESULT QueryInterface(REFIID riid, void** ppv) override { return pin_base::QueryInterface(riid, ppv); }
    ULONG AddRef() override { return pin_base::AddRef(); }
    ULONG Release() override { return pin_base::Release(); }

    HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) override;
    HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    HRESULT Disconnect() override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
    HRESULT EnumMediaTypes(IEnumMediaTypes** e) override;

    HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
    HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
    HRESULT GetNumberOfCapabilities(int* count, int* size) override;
    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

    HRESULT SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* props) override;
    HRESULT GetAllocatorProperties(ALLOCATOR_PROPERTIES* props) override;

    // Starts the streaming thread when connected; false when the allocator cannot be committed.
    void start_streaming();
    // Ends the streaming thread and returns once it has ended.
    void stop_streaming();

protected:
    void* query_more(REFIID riid) override;

private:
    std::vector<media_type> offered() const;
    bool accepts(const AM_MEDIA_TYPE& mt) const;
    HRESULT try_connection(IPin* receive_pin, const AM_MEDIA_TYPE& mt);
    HRESULT negotiate_allocator(IMemInputPin* input);
    LONG buffer_size() const;
    void stream();

    pin_description description_;
    bool format_set_ = false;
    media_type format_;
    ALLOCATOR_PROPERTIES suggested_{-1, -1, -1, -1};
    IMemInputPin* input_ = nullptr;
    IMemAllocator* allocator_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace dshow
