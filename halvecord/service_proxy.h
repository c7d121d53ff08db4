// The SOAP proxy of the live service: the operation map, one stub per operation, one HTTP exchange
// per call. A proxy lives for one call.
#pragma once

#include "halvecord/url.h"
#include "platform/com/bstr.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace halvecord {

// The response reader shared by the proxies (made once at load; a proxy without one makes its own).
class soap_reader {
public:
    // Reads a response body for an operation whose result element is result_name (null: none).
    bool read(const std::string& body, const char* result_name, std::optional<std::string>& result) const;
};

struct soap_operation {
    const char* name;
    const char* parameters[4];
    int parameter_count;
    const char* result;  // null: no result element
};

// The operation map, in its order; each stub names its operation by its index.
enum operation_index { op_stop_live, op_set_live_info, op_start_live, op_activity_list, op_start_live2,
                       op_version, op_prepare, op_prepare2, op_logon, operation_count };
const soap_operation& operation_at(int index);

class CBrelvantixServiceServiceT {
public:
    // Takes its own reference on the reader (null: made at the first stub).
    explicit CBrelvantixServiceServiceT(std::shared_ptr<const soap_reader> reader);
    virtual ~CBrelvantixServiceServiceT();
    CBrelvantixServiceServiceT(const CBrelvantixServiceServiceT&) = delete;
    CBrelvantixServiceServiceT& operator=(const CBrelvantixServiceServiceT&) = delete;

    // The escaped, cracked address. False, with no usable address left, when either step fails.
    bool SetUrl(const std::wstring& endpoint);
    bool has_address() const { return usable_; }
    const cracked_url& address() const { return url_; }

    // Stubs: 0 or a negative status; *result (null allowed: E_POINTER) receives a new system string
    // or null (absent or nil result).
    int32_t StopLive(BSTR activityId);
    int32_t SetLiveInfo(BSTR activityId, BSTR title, BSTR author, BSTR desc, BSTR* result);
    int32_t StartLive(BSTR activityId, BSTR* result);
    int32_t ActivityList(BSTR userId, BSTR* result);
    int32_t StartLive2(BSTR activityId, BSTR cloudRecord, BSTR* result);
    int32_t Version(BSTR* result);
    int32_t Prepare(BSTR activityId, BSTR* result);
    int32_t Prepare2(BSTR activityId, BSTR userId, BSTR cloudRecord, BSTR* result);
    int32_t Logon(BSTR userId, BSTR password, BSTR* result);

private:
    int32_t invoke(int index, const BSTR* parameters, BSTR* result);

    std::shared_ptr<const soap_reader> reader_;
    cracked_url url_;
    bool usable_ = false;
};

}  // namespace halvecord
