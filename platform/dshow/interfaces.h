// The interfaces of the capture object model: filters, pins, samples and allocators, enumerators,
// the graph, the capture graph builder, stream configuration, buffer negotiation, crossbars, pin
// property sets, property pages and the device enumerator with its monikers.
#pragma once

#include "platform/com/com.h"
#include "platform/dshow/guids.h"
#include "platform/dshow/media_types.h"

using UINT = uint32_t;
using LCID = uint32_t;
using LPOLESTR = wchar_t*;
using HWND = void*;

constexpr int MAX_PIN_NAME = 128;
constexpr int MAX_FILTER_NAME = 128;

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
using OAFilterState = LONG;

struct IBaseFilter;
struct IFilterGraph;
struct IEnumMediaTypes;
struct IEnumPins;
struct IEnumFilters;
struct IMoniker;

struct PIN_INFO {
    IBaseFilter* pFilter;  // a reference the caller releases
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
    WCHAR achName[MAX_FILTER_NAME];
    IFilterGraph* pGraph;  // a reference the caller releases, or null
};

// ---- samples and allocators -------------------------------------------------------------------

struct IMediaSample : IUnknown {
    virtual HRESULT GetPointer(BYTE** buffer) = 0;
    virtual LONG GetSize() = 0;
    // S_OK with both times, VFW_S_NO_STOP_TIME with the start only, VFW_E_SAMPLE_TIME_NOT_SET.
    virtual HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
    // Null start clears the times.
    virtual HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
    virtual HRESULT IsSyncPoint() = 0;
    virtual HRESULT SetSyncPoint(BOOL sync) = 0;
    virtual HRESULT IsPreroll() = 0;
    virtual HRESULT SetPreroll(BOOL preroll) = 0;
    virtual LONG GetActualDataLength() = 0;
    virtual HRESULT SetActualDataLength(LONG length) = 0;
    // S_FALSE and null when the type has not changed.
    virtual HRESULT GetMediaType(AM_MEDIA_TYPE** type) = 0;
    virtual HRESULT SetMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT IsDiscontinuity() = 0;
    virtual HRESULT SetDiscontinuity(BOOL discontinuity) = 0;
    virtual HRESULT GetMediaTime(LONGLONG* start, LONGLONG* stop) = 0;
    virtual HRESULT SetMediaTime(LONGLONG* start, LONGLONG* stop) = 0;
};

struct IMemAllocator : IUnknown {
    virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) = 0;
    virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) = 0;
    virtual HRESULT Commit() = 0;
    virtual HRESULT Decommit() = 0;
    // Waits for a free sample unless flags has AM_GBF_NOWAIT; VFW_E_NOT_COMMITTED after Decommit.
    virtual HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) = 0;
    virtual HRESULT ReleaseBuffer(IMediaSample* sample) = 0;
};
constexpr DWORD AM_GBF_NOWAIT = 4;

struct IMemInputPin : IUnknown {
    virtual HRESULT GetAllocator(IMemAllocator** allocator) = 0;
    virtual HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL read_only) = 0;
    virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) = 0;
    virtual HRESULT Receive(IMediaSample* sample) = 0;
    virtual HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) = 0;
    virtual HRESULT ReceiveCanBlock() = 0;
};

// ---- pins, filters and their enumerators ------------------------------------------------------

struct IPin : IUnknown {
    virtual HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT ConnectedTo(IPin** pin) = 0;
    virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT QueryPinInfo(PIN_INFO* info) = 0;
    virtual HRESULT QueryDirection(PIN_DIRECTION* dir) = 0;
    // A task-memory text the caller frees.
    virtual HRESULT QueryId(LPWSTR* id) = 0;
    virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT EnumMediaTypes(IEnumMediaTypes** e) = 0;
    virtual HRESULT QueryInternalConnections(IPin** pins, ULONG* count) = 0;
    virtual HRESULT EndOfStream() = 0;
    virtual HRESULT BeginFlush() = 0;
    virtual HRESULT EndFlush() = 0;
    virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) = 0;
};

struct IEnumPins : IUnknown {
    virtual HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumPins** e) = 0;
};

// Each type handed out is a task-memory record the caller deletes (block, pUnk, record).
struct IEnumMediaTypes : IUnknown {
    virtual HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumMediaTypes** e) = 0;
};

struct IReferenceClock : IUnknown {
    virtual HRESULT GetTime(REFERENCE_TIME* time) = 0;
};

struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

struct IMediaFilter : IPersist {
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Run(REFERENCE_TIME start) = 0;
    virtual HRESULT GetState(DWORD timeout_ms, FILTER_STATE* state) = 0;
    virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;
    virtual HRESULT GetSyncSource(IReferenceClock** clock) = 0;
};

struct IBaseFilter : IMediaFilter {
    virtual HRESULT EnumPins(IEnumPins** e) = 0;
    virtual HRESULT FindPin(LPCWSTR id, IPin** pin) = 0;
    virtual HRESULT QueryFilterInfo(FILTER_INFO* info) = 0;
    // The graph is not referenced by the filter (it holds the filter).
    virtual HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
    virtual HRESULT QueryVendorInfo(LPWSTR* info) = 0;
};

struct IEnumFilters : IUnknown {
    virtual HRESULT Next(ULONG count, IBaseFilter** filters, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFilters** e) = 0;
};

// ---- the graph ----------------------------------------------------------------------------------

struct IFilterGraph : IUnknown {
    // Holds a reference on the filter and tells it through JoinFilterGraph. A name already in use
    // gets a number appended (VFW_S_DUPLICATE_NAME). A filter added to a running graph stays stopped
    // until the next Run.
    virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
    // Disconnects its pins, tells it it left, drops the reference. VFW_E_NOT_FOUND for a stranger.
    virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
    virtual HRESULT EnumFilters(IEnumFilters** e) = 0;
    virtual HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) = 0;
    // Connects an output pin to an input pin in the given type (null: negotiate), no converters.
    // VFW_E_NOT_STOPPED while the graph runs.
    virtual HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT Reconnect(IPin* pin) = 0;
    // Breaks one side of a connection (call it for both pins).
    virtual HRESULT Disconnect(IPin* pin) = 0;
    virtual HRESULT SetDefaultSyncSource() = 0;
};

struct IGraphBuilder : IFilterGraph {
    // Direct connection only: no converter is ever inserted.
    virtual HRESULT Connect(IPin* out, IPin* in) = 0;
    virtual HRESULT Render(IPin* out) = 0;
};

struct IMediaControl : IUnknown {
    // Pauses the filters (sources first start their streaming threads), then runs them.
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    // Stops every filter; returns once every streaming thread of the graph has ended.
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetState(LONG timeout_ms, OAFilterState* state) = 0;
    virtual HRESULT StopWhenReady() = 0;
};

struct ICaptureGraphBuilder2 : IUnknown {
    virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
    virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
    // Looks for riid on the filter itself, then on its pins of the category and type (null: any),
    // then upstream or downstream filters.
    virtual HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                                  void** ppv) = 0;
    // Connects the source's first unconnected output pin of the category and major type straight to
    // the sink's first unconnected input pin (no intermediate filter is supported: E_NOTIMPL when one
    // is given). The sink's offered types are tried first, then the source pin's own.
    // VFW_E_NOT_IN_GRAPH without a graph or for a filter outside it; E_FAIL when no such pin exists;
    // VFW_E_CANNOT_CONNECT when no type both sides accept.
    virtual HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* intermediate,
                                 IBaseFilter* sink) = 0;
    virtual HRESULT FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID* type,
                            BOOL unconnected, int index, IPin** pin) = 0;
};

// ---- device interfaces --------------------------------------------------------------------------

struct IAMStreamConfig : IUnknown {
    // Fixes the pin's format: from then on the pin connects only in this type and lists only it.
    // VFW_E_INVALIDMEDIATYPE for a type outside the pin's capabilities; VFW_E_NOT_STOPPED while
    // the filter runs; VFW_E_WRONG_STATE when connected in another type.
    virtual HRESULT SetFormat(AM_MEDIA_TYPE* mt) = 0;
    // The current format: the one set, else the connection's, else the first capability.
    virtual HRESULT GetFormat(AM_MEDIA_TYPE** mt) = 0;
    virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
    // S_FALSE for an index past the end.
    virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) = 0;
};

struct IAMBufferNegotiation : IUnknown {
    // Fields of -1 leave the pin's choice.
    virtual HRESULT SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* props) = 0;
    virtual HRESULT GetAllocatorProperties(ALLOCATOR_PROPERTIES* props) = 0;
};

// Physical connector types of crossbar pins.
enum PhysicalConnectorType {
    PhysConn_Video_Tuner = 1,
    PhysConn_Video_Composite = 2,
    PhysConn_Video_SVideo = 3,
    PhysConn_Video_RGB = 4,
    PhysConn_Video_YRYBY = 5,
    PhysConn_Video_SerialDigital = 6,
    PhysConn_Video_ParallelDigital = 7,
    PhysConn_Video_SCSI = 8,
    PhysConn_Video_AUX = 9,
    PhysConn_Video_1394 = 10,
    PhysConn_Video_USB = 11,
    PhysConn_Video_VideoDecoder = 12,
    PhysConn_Video_VideoEncoder = 13,
    PhysConn_Video_SCART = 14,
    PhysConn_Video_Black = 15,
    PhysConn_Audio_Tuner = 0x1000,
    PhysConn_Audio_Line = 0x1001,
    PhysConn_Audio_Mic = 0x1002,
    PhysConn_Audio_AESDigital = 0x1003,
    PhysConn_Audio_SPDIFDigital = 0x1004,
    PhysConn_Audio_SCSI = 0x1005,
    PhysConn_Audio_AUX = 0x1006,
    PhysConn_Audio_1394 = 0x1007,
    PhysConn_Audio_USB = 0x1008,
    PhysConn_Audio_AudioDecoder = 0x1009
};

// Pin indexes count inputs and outputs separately; the filter's pins list inputs first.
struct IAMCrossbar : IUnknown {
    virtual HRESULT get_PinCounts(LONG* output_count, LONG* input_count) = 0;
    virtual HRESULT CanRoute(LONG output_index, LONG input_index) = 0;
    virtual HRESULT Route(LONG output_index, LONG input_index) = 0;
    // -1 when nothing is routed to the output.
    virtual HRESULT get_IsRoutedTo(LONG output_index, LONG* input_index) = 0;
    virtual HRESULT get_CrossbarPinInfo(BOOL is_input, LONG index, LONG* related_index, LONG* physical_type) = 0;
};

struct IKsPropertySet : IUnknown {
    virtual HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instance_length, void* data, DWORD data_length) = 0;
    virtual HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instance_length, void* data, DWORD data_length,
                        DWORD* returned) = 0;
    virtual HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) = 0;
};
constexpr DWORD KSPROPERTY_SUPPORT_GET = 1;
constexpr DWORD KSPROPERTY_SUPPORT_SET = 2;

struct CAUUID {
    ULONG cElems;
    GUID* pElems;  // task memory the caller frees
};

struct ISpecifyPropertyPages : IUnknown {
    virtual HRESULT GetPages(CAUUID* pages) = 0;
};

// Shows a modal property frame. There is no user interface here: the frame is handed to the
// recorder that dshow::scoped_property_frame_recorder installs (tests), and is otherwise only traced
// to nothing and reported shown (S_OK).
HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG object_count, IUnknown** objects,
                               ULONG page_count, const CLSID* pages, LCID locale, DWORD reserved, void* reserved2);

struct IBindCtx : IUnknown {};

struct IMoniker : IUnknown {
    // IBaseFilter: a new filter for the device. E_FAIL when the device cannot be opened.
    virtual HRESULT BindToObject(IBindCtx* ctx, IMoniker* left, REFIID riid, void** ppv) = 0;
    // IPropertyBag: "FriendlyName" and "DevicePath" as VT_BSTR.
    virtual HRESULT BindToStorage(IBindCtx* ctx, IMoniker* left, REFIID riid, void** ppv) = 0;
    // A task-memory text: the device path.
    virtual HRESULT GetDisplayName(IBindCtx* ctx, IMoniker* left, LPOLESTR* name) = 0;
};

struct IEnumMoniker : IUnknown {
    virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumMoniker** e) = 0;
};

struct ICreateDevEnum : IUnknown {
    // S_FALSE and a null enumerator for a category without devices.
    virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** e, DWORD flags) = 0;
};
