// The library's whole state: one object, made at load, with the lock that serialises the calls.
#pragma once

#include "halvecord.h"
#include "halvecord/service_proxy.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvecord {

// The activity list handed out by pointer; its texts stay valid until the next clear.
class activity_list {
public:
    void clear();
    void append(int32_t id, uint8_t cloud_record, std::wstring title);
    const ActivityList* record() const { return &record_; }

private:
    std::vector<std::unique_ptr<std::wstring>> titles_;
    std::vector<ActivityEntry> items_;
    ActivityList record_{0, nullptr};
};

// The LiveInfo record handed out by pointer, with the texts it points at.
class live_info {
public:
    live_info();
    const LiveInfo* record() const { return &record_; }
    LiveInfo& fields() { return record_; }
    void set_server(std::wstring text);
    void set_title(std::wstring text);
    void set_rtmp_url(std::wstring text);

private:
    std::wstring server_, title_, rtmp_url_;
    alignas(8) LiveInfo record_{};
};

}  // namespace halvecord

struct WebServiceState {
    std::wstring m_strVersion;
    std::wstring m_strEndpoint;
    halvecord::activity_list m_activityList;
    std::wstring m_strMessage;
    std::wstring m_strPortrait;
    halvecord::live_info m_liveInfo;
    halvecord::CBrelvantixServiceServiceT* m_pProxy = nullptr;
    std::shared_ptr<const halvecord::soap_reader> m_pReader;
    std::mutex m_lock;

    WebServiceState();
    ~WebServiceState();
    WebServiceState(const WebServiceState&) = delete;
    WebServiceState& operator=(const WebServiceState&) = delete;

    void ClearActivityList() { m_activityList.clear(); }
    void Teardown();
};

// Creates the proxy of one call in m_pProxy, its address set from m_strEndpoint. Called under m_lock.
extern "C" HC_EXPORT void InitWebService(WebServiceState* state);

namespace halvecord {

// The state made at load; null when that failed.
WebServiceState* loaded_state();
// Replaces the loaded state (tests: the state absent) and gives back the one it held.
WebServiceState* replace_loaded_state(WebServiceState* state);

}  // namespace halvecord
