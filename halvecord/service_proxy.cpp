/*
 * Carries out one SOAP call over HTTP. Each stub packs its arguments into an array and passes it
 * to invoke with an operation index; invoke looks up the names, writes the envelope, posts it to
 * the current address and hands the result text back as a new system string owned by the caller.
 * Without a usable address, set by the constructor or SetUrl, invoke fails before anything is
 * sent.
 */
#include "halvecord/service_proxy.h"

#include "halvecord/settings.h"
#include "halvecord/soap_envelope.h"
#include "halvecord/soap_response.h"
#include "halvecord/status.h"
#include "platform/http/http.h"
#include "platform/text/wide_text.h"

#include <new>
#include <vector>

namespace halvecord {
namespace {

// Rows must keep the order of operation_index, since invoke selects by that number: op_prepare2 is
// 7 and must meet the "Prepare2" row. Parameter names pair by position with the array the stub
// builds, and the count says how many of both are read.
const soap_operation operation_map[operation_count] = {
    {"StopLive", {"activityId"}, 1, nullptr},
    {"SetLiveInfo", {"activityId", "title", "author", "desc"}, 4, "SetLiveInfoReturn"},
    {"StartLive", {"activityId"}, 1, "StartLiveReturn"},
    {"ActivityList", {"userId"}, 1, "ActivityListReturn"},
    {"StartLive2", {"activityId", "cloudRecord"}, 2, "StartLive2Return"},
    {"Version", {}, 0, "VersionReturn"},
    {"Prepare", {"activityId"}, 1, "PrepareReturn"},
    {"Prepare2", {"activityId", "userId", "cloudRecord"}, 3, "Prepare2Return"},
    {"Logon", {"userId", "password"}, 2, "LogonReturn"},
};

platform::http::request soap_request(const cracked_url& url, std::string envelope) {
    platform::http::request req;
    req.url = url.request_url();
    req.method = "POST";
    // The length has to be taken here, while envelope still holds the text; it is moved into the
    // body afterwards.
    req.head = {
        "Content-Length: " + std::to_string(envelope.size()),
        "Content-Type: text/xml; charset=utf-8",
        "SOAPAction: \"\"",
        "Accept: text/xml",
        "Host: " + url.host,  // the bare host, also on another port: the service expects it so
        std::string("User-Agent: ") + user_agent,
    };
    req.body = std::move(envelope);
    return req;
}

}  // namespace

// Hands out a reference to one process-wide object, so a change applies to every later exchange.
platform::http::limits& call_limits() {
    static platform::http::limits limits;
    return limits;
}

const soap_operation& operation_at(int index) { return operation_map[index]; }

// Uses no members, so one const reader can be shared by several proxies.
bool soap_reader::read(const std::string& body, const char* result_name, std::optional<std::string>& result) const {
    return read_soap_response(body, result_name, result);
}

CBrelvantixServiceServiceT::CBrelvantixServiceServiceT(std::shared_ptr<const soap_reader> reader)
    : reader_(std::move(reader)) {
    // Constructed with the default endpoint; it is never used to send, since every call sets the
    // configured one and fails when that cannot be used.
    std::string escaped;
    usable_ = escape_url(default_endpoint, escaped) && crack_url(escaped, url_);
}

CBrelvantixServiceServiceT::~CBrelvantixServiceServiceT() = default;

bool CBrelvantixServiceServiceT::SetUrl(const std::wstring& endpoint) {
    std::string escaped;
    // A failed change does not keep the former address in use: usable_ turns false and stubs
    // return e_fail until a later SetUrl succeeds.
    usable_ = escape_url(endpoint, escaped) && crack_url(escaped, url_);
    return usable_;
}

int32_t CBrelvantixServiceServiceT::invoke(int index, const BSTR* parameters, BSTR* result) {
    const soap_operation& op = operation_map[index];
    // StopLive may pass null because its row names no result element; for the other operations a
    // null pointer ends the call before any request.
    if (op.result != nullptr && result == nullptr) {
        return e_pointer;
    }
    // Cleared ahead of all later exits, so the caller can pass it to SysFreeString whatever the
    // status.
    if (result != nullptr) {
        *result = nullptr;
    }
    if (!reader_) {
        reader_ = std::make_shared<const soap_reader>();
    }
    if (!usable_) {
        return e_fail;
    }
    std::vector<soap_parameter> values;
    for (int i = 0; i < op.parameter_count; ++i) {
        // The length comes from the system string itself, not from a search for a terminator. The
        // array must hold at least parameter_count entries.
        values.push_back({op.parameters[i], parameters[i], SysStringLen(parameters[i])});
    }
    platform::http::response response;
    const auto outcome = platform::http::exchange(soap_request(url_, write_envelope(op.name, values)),
                                                  call_limits(), response);
    if (outcome != platform::http::outcome::ok || response.status != 200) {
        return e_fail;  // 500 is a fault, whatever it says; every other status fails too
    }
    std::optional<std::string> text;
    if (!reader_->read(response.body, op.result, text)) {
        return e_fail;
    }
    // An absent or nil result returns s_ok with *result null, while an empty text yields a string
    // of length 0, so the caller can tell them apart.
    if (result != nullptr && text) {
        const std::wstring wide = platform::widen(*text);
        *result = SysAllocStringLen(wide.data(), wide.size());
        if (*result == nullptr) {
            return e_outofmemory;
        }
    }
    return s_ok;
}

int32_t CBrelvantixServiceServiceT::StopLive(BSTR activityId) {
    const BSTR p[] = {activityId};
    return invoke(op_stop_live, p, nullptr);
}
int32_t CBrelvantixServiceServiceT::SetLiveInfo(BSTR activityId, BSTR title, BSTR author, BSTR desc, BSTR* result) {
    // The order must match the names in the map row. All arguments have the same type, so a
    // swapped pair would compile and send values under the wrong names.
    const BSTR p[] = {activityId, title, author, desc};
    return invoke(op_set_live_info, p, result);
}
int32_t CBrelvantixServiceServiceT::StartLive(BSTR activityId, BSTR* result) {
    const BSTR p[] = {activityId};
    return invoke(op_start_live, p, result);
}
int32_t CBrelvantixServiceServiceT::ActivityList(BSTR userId, BSTR* result) {
    const BSTR p[] = {userId};
    return invoke(op_activity_list, p, result);
}
int32_t CBrelvantixServiceServiceT::StartLive2(BSTR activityId, BSTR cloudRecord, BSTR* result) {
    const BSTR p[] = {activityId, cloudRecord};
    return invoke(op_start_live2, p, result);
}
// The row's parameter count is 0, so the null array is never read.
int32_t CBrelvantixServiceServiceT::Version(BSTR* result) { return invoke(op_version, nullptr, result); }
int32_t CBrelvantixServiceServiceT::Prepare(BSTR activityId, BSTR* result) {
    const BSTR p[] = {activityId};
    return invoke(op_prepare, p, result);
}
int32_t CBrelvantixServiceServiceT::Prepare2(BSTR activityId, BSTR userId, BSTR cloudRecord, BSTR* result) {
    const BSTR p[] = {activityId, userId, cloudRecord};
    return invoke(op_prepare2, p, result);
}
int32_t CBrelvantixServiceServiceT::Logon(BSTR userId, BSTR password, BSTR* result) {
    const BSTR p[] = {userId, password};
    return invoke(op_logon, p, result);
}

}  // namespace halvecord
