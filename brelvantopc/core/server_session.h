// The program's side of the live service: the server address's classification, the logon and
// activity-list workers (which post their result to a window), prepare, start and stop live.
#pragma once

#include "platform/window/window.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

enum ServerType : int32_t {
    ServerTypeService = 0,       // the address begins with the default server address
    ServerTypeOtherService = 1,  // another web service of the same interface (http or https)
    ServerTypePush = 2,          // a direct push address (rtsp or rtmp)
    ServerTypeOffline = 3,       // no usable address
};

// Posted by the workers (WM_USER + 429 and + 430).
inline constexpr unsigned WM_LOGON_RESULT = platform::window::user_message_base + 429;
inline constexpr unsigned WM_ACTIVITY_LIST = platform::window::user_message_base + 430;

// WM_ACTIVITY_LIST's wParam.
inline constexpr intptr_t kActivityListReady = 0;
inline constexpr intptr_t kActivityListNotOffered = -1;  // this server type has no list
inline constexpr intptr_t kActivityListFailed = -2;      // the query failed; the last message says why

// The stored messages.
namespace session_message {
inline constexpr const wchar_t* logon_ok = L"登录成功";
inline constexpr const wchar_t* no_account = L"登录失败\uFF0C账号不存在";
inline constexpr const wchar_t* wrong_password = L"登录失败\uFF0C账号和密码不匹配";
inline constexpr const wchar_t* logon_exception = L"登录失败\uFF0C发生异常";
inline constexpr const wchar_t* service_unreachable = L"登录失败\uFF0C服务器通信失败";
inline constexpr const wchar_t* reply_unreadable = L"登录失败\uFF0C数据解析失败";
inline constexpr const wchar_t* list_not_offered = L"目前的服务器类型不支持此接口";
}  // namespace session_message

// An activity as the session keeps it: a copy, independent of the client's list.
struct SessionActivity {
    int32_t id = 0;
    uint8_t cloudRecord = 0;
    std::wstring title;
};

// What the last prepare on ServerType 1 returned.
struct OtherServiceLive {
    int32_t liveId = 0;
    std::wstring title;
};

// The last message for a HC_Logon result code; the -9 text for any code outside the table.
const wchar_t* LogonMessage(int32_t code);

class CServerSession {
public:
    // `defaultServerAddress`: the base that ServerType 0 is recognised by.
    explicit CServerSession(std::wstring defaultServerAddress);
    // Waits for a running worker.
    ~CServerSession();
    CServerSession(const CServerSession&) = delete;
    CServerSession& operator=(const CServerSession&) = delete;

    // Stores and classifies the address, empties the server version, HC_InitWebService.
    void ApplyServerURL(const std::wstring& address);
    // Classifies the address; fills host, port, tube, protocol and RTMP address for a push address.
    ServerType SetServerURL(const std::wstring& address);

    // Start a worker (after waiting for the last one); its result is posted to `reply`.
    void StartLogon(const std::wstring& account, const std::wstring& password, platform::window::handle reply);
    void QueryActivityList(const std::wstring& account, platform::window::handle reply);
    // Waits for the worker, if one ran (the window that received its message calls this).
    void JoinWorker();

    // 1 prepared, 0 failed (the last message says why), -1 prepared but the service will not
    // record the broadcast in its cloud although the activity asks for it.
    int Prepare(int32_t id);
    void StartLive();
    void StopLive();
    std::wstring GetServerVersion();

    void SetPortraitPath(const std::wstring& path);

    // What the calls above left; read on the UI thread once the worker's message arrived.
    ServerType Type() const;
    std::wstring ServerAddress() const;
    std::wstring Account() const;
    std::wstring LastMessage() const;
    std::wstring PortraitAddress() const;
    std::wstring PortraitPath() const;
    // The activities of the last successful query; nothing before one or after a failed one.
    std::optional<std::vector<SessionActivity>> Activities() const;
    std::optional<SessionActivity> ChosenActivity() const;
    std::optional<OtherServiceLive> LiveRecord() const;
    bool Announced() const;
    std::wstring Host() const;
    int32_t Port() const;
    int32_t Tube() const;
    int32_t Protocol() const;
    bool MayRecord() const;
    std::wstring RtmpAddress() const;
    int64_t MaxStorage() const;
    int32_t DurationLimit() const;

private:
    void RunLogon();
    void RunActivityList();
    int Logon(const std::wstring& account, const std::wstring& password);
    int PrepareOnService(int32_t id);
    int PrepareOnOtherService(int32_t id);
    void StoreClientMessage();

    const std::wstring m_strDefaultServer;
    mutable std::mutex m_lock;  // every member below
    ServerType m_nType = ServerTypeOffline;
    std::wstring m_strServerVersion;
    std::wstring m_strAccount;
    std::optional<std::vector<SessionActivity>> m_activities;
    std::wstring m_strLastMessage;
    bool m_bAnnounced = false;
    std::optional<SessionActivity> m_chosenActivity;
    std::optional<OtherServiceLive> m_liveRecord;
    std::wstring m_strHost;
    int32_t m_nPort = 0;
    int32_t m_nTube = 0;
    bool m_bMayRecord = false;
    int64_t m_nMaxStorage = -1;
    int32_t m_nDurationLimit = -1;
    std::wstring m_strRtmpAddress;
    std::wstring m_strPortraitAddress;
    std::wstring m_strPortraitPath;
    int32_t m_nProtocol = 0;
    platform::window::handle m_replyWindow = platform::window::no_window;
    std::wstring m_strWorkerAccount;
    std::wstring m_strWorkerPassword;
    std::wstring m_strServerAddress;

    std::thread m_worker;  // UI thread only
};
