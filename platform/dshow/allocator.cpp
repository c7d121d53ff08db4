/*
 * Lends sample buffers from a pool and blocks callers while the pool is empty. SetProperties fixes
 * the sizes, Commit builds the samples, GetBuffer takes one from the free list, and the last
 * Release on that sample sends it back through ReleaseBuffer, which wakes waiters. One mutex
 * guards the properties, the committed flag and both lists; a sample's own fields have no lock,
 * apart from its atomic count. Each sample that is out holds a reference on the allocator, so the
 * allocator outlives its samples in use.
 */
#include "platform/dshow/allocator.h"

#include <cstdlib>
#include <cstring>

#include "platform/dshow/errors.h"

namespace dshow {
namespace {

class memory_allocator;

// One buffer with its timing and flags. A count of zero means it lies in the allocator's free
// list; reaching zero does not delete it.
class media_sample final : public IMediaSample {
public:
    media_sample(memory_allocator* owner, LONG size)
        : owner_(owner), data_(static_cast<size_t>(size > 0 ? size : 1)), size_(size) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMediaSample) {
            *ppv = static_cast<IMediaSample*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
    ULONG Release() override;

    HRESULT GetPointer(BYTE** buffer) override {
        if (!buffer) return E_POINTER;
        *buffer = data_.data();
        return S_OK;
    }
    LONG GetSize() override { return size_; }
    HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
        // A start without a stop still writes *start and returns VFW_S_NO_STOP_TIME, a success
        // code, with *stop left as it was.
        if (!has_start_) return VFW_E_SAMPLE_TIME_NOT_SET;
        if (start) *start = start_;
        if (!has_stop_) return VFW_S_NO_STOP_TIME;
        if (stop) *stop = stop_;
        return S_OK;
    }
    HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
        has_start_ = start != nullptr;
        // A stop time counts only together with a start. A null start clears both, even when a
        // stop is passed.
        has_stop_ = start != nullptr && stop != nullptr;
        if (start) start_ = *start;
        if (start && stop) stop_ = *stop;
        return S_OK;
    }
    HRESULT IsSyncPoint() override { return sync_ ? S_OK : S_FALSE; }
    HRESULT SetSyncPoint(BOOL sync) override {
        sync_ = sync != 0;
        return S_OK;
    }
    HRESULT IsPreroll() override { return preroll_ ? S_OK : S_FALSE; }
    HRESULT SetPreroll(BOOL preroll) override {
        preroll_ = preroll != 0;
        return S_OK;
    }
    LONG GetActualDataLength() override { return length_; }
    HRESULT SetActualDataLength(LONG length) override {
        // Lengths from 0 up to and including the buffer size are accepted; a refused one leaves
        // the old length in place.
        if (length < 0 || length > size_) return VFW_E_BUFFER_OVERFLOW;
        length_ = length;
        return S_OK;
    }
    HRESULT GetMediaType(AM_MEDIA_TYPE** type) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        return S_FALSE;
    }
    HRESULT SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT IsDiscontinuity() override { return discontinuity_ ? S_OK : S_FALSE; }
    HRESULT SetDiscontinuity(BOOL discontinuity) override {
        discontinuity_ = discontinuity != 0;
        return S_OK;
    }
    HRESULT GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_SAMPLE_TIME_NOT_SET; }
    HRESULT SetMediaTime(LONGLONG*, LONGLONG*) override { return S_OK; }

    // Makes the sample fresh before GetBuffer hands it out.
    void prepare() {
        // The caller of GetBuffer owns this one reference. Resetting the rest keeps times and
        // flags of the previous use from leaking into the next; the length starts as the whole
        // buffer.
        refs_.store(1);
        length_ = size_;
        has_start_ = has_stop_ = false;
        sync_ = preroll_ = discontinuity_ = false;
    }

private:
    memory_allocator* owner_;
    std::vector<BYTE> data_;
    LONG size_;
    LONG length_ = 0;
    std::atomic<LONG> refs_{0};
    bool has_start_ = false;
    bool has_stop_ = false;
    REFERENCE_TIME start_ = 0;
    REFERENCE_TIME stop_ = 0;
    bool sync_ = false;
    bool preroll_ = false;
    bool discontinuity_ = false;
};

class memory_allocator final : public IMemAllocator {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
            *ppv = static_cast<IMemAllocator*>(this);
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

    HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
        if (!request || !actual) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        if (committed_) return VFW_E_WRONG_STATE;
        // Samples still out would be deleted under their holders, so the sizes can change only
        // once all of them are back.
        if (free_.size() != all_.size()) return VFW_E_WRONG_STATE;
        for (media_sample* s : all_) delete s;
        all_.clear();
        free_.clear();
        // Counts and sizes below one are raised to one, so a request for 0 buffers yields 1. The
        // caller reads the adjusted values from *actual.
        props_.cBuffers = request->cBuffers > 0 ? request->cBuffers : 1;
        props_.cbBuffer = request->cbBuffer > 0 ? request->cbBuffer : 1;
        props_.cbAlign = request->cbAlign > 0 ? request->cbAlign : 1;
        props_.cbPrefix = request->cbPrefix > 0 ? request->cbPrefix : 0;
        set_ = true;
        *actual = props_;
        return S_OK;
    }
    HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) override {
        if (!props) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        *props = props_;
        return S_OK;
    }
    HRESULT Commit() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!set_) return VFW_E_SIZENOTSET;
        if (committed_) return S_OK;
        // Samples survive Decommit, so a later Commit reuses them. They are built anew only after
        // SetProperties has emptied the list.
        if (all_.empty()) {
            for (LONG i = 0; i < props_.cBuffers; ++i) {
                all_.push_back(new media_sample(this, props_.cbBuffer));
                free_.push_back(all_.back());
            }
        }
        committed_ = true;
        return S_OK;
    }
    HRESULT Decommit() override {
        std::lock_guard<std::mutex> guard(lock_);
        committed_ = false;
        // Wakes callers blocked in GetBuffer, which then see the cleared flag and return
        // VFW_E_NOT_COMMITTED. Samples already out stay valid and come back later.
        returned_.notify_all();
        return S_OK;
    }
    HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME*, REFERENCE_TIME*, DWORD flags) override {
        if (!sample) return E_POINTER;
        *sample = nullptr;
        std::unique_lock<std::mutex> guard(lock_);
        // Both conditions are tested again after every wake-up, because another thread may have
        // taken the returned sample or the allocator may have been decommitted meanwhile.
        for (;;) {
            if (!committed_) return VFW_E_NOT_COMMITTED;
            if (!free_.empty()) break;
            if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
            returned_.wait(guard);
        }
        media_sample* s = free_.back();
        free_.pop_back();
        s->prepare();
        AddRef();  // a sample out keeps its allocator
        *sample = s;
        return S_OK;
    }
    // Expects a sample that this allocator handed out, as the cast is unchecked and the Release
    // below pays back the reference GetBuffer took.
    HRESULT ReleaseBuffer(IMediaSample* sample) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            free_.push_back(static_cast<media_sample*>(sample));
            returned_.notify_all();
        }
        // This may be the last reference and delete the allocator, so it runs after the guard has
        // let go of the mutex.
        Release();
        return S_OK;
    }

private:
    // Runs when no sample is out, since each of those holds a reference; all_ therefore covers
    // every sample, free or not.
    ~memory_allocator() override {
        for (media_sample* s : all_) delete s;
    }

    std::mutex lock_;
    std::condition_variable returned_;
    ALLOCATOR_PROPERTIES props_{};
    bool set_ = false;
    bool committed_ = false;
    std::vector<media_sample*> all_;
    std::vector<media_sample*> free_;
    com::ref_count count_;
};

// Defined here because it needs the complete allocator class. Once ReleaseBuffer has run, another
// thread may own the sample or it may be deleted, so the result comes from the local value.
ULONG media_sample::Release() {
    LONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) owner_->ReleaseBuffer(this);
    return static_cast<ULONG>(left);
}

}  // namespace

IMemAllocator* create_memory_allocator() { return new memory_allocator(); }

}  // namespace dshow
