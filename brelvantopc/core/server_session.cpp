/*
 * Keeps the program's state with the live service and carries its calls to the HC_ client. The
 * address is classified first, and the resulting type decides which client calls the prepare,
 * start and stop make. Logon and the activity query run on one worker thread at a time, which
 * stores its results and then posts a message to the reply window. m_lock is released around the
 * HC_ calls, so a slow service does not hold up the getters. On the default service a prepare
 * needs the queried list and sends the logged-on account, and start and stop need the activity it
 * chose.
 */
#include "brelvantopc/core/server_session.h"

#include "brelvantopc/core/download_file.h"
#include "brelvantopc/core/server_url.h"
#include "halvecord.h"
#include "platform/com/bstr.h"

#include <algorithm>

namespace {

// Takes over a system string returned by the client.
std::wstring take_string(wchar_t* text) {
    // Null becomes an empty string, so callers need only one test for "nothing returned".
    if (text == nullptr) {
        return {};
    }
    // SysStringLen reads the stored length, so null characters inside the text survive. The copy
    // has to be made before the free.
    std::wstring copy(text, SysStringLen(text));
    SysFreeString(text);
    return copy;
}

// Constructing a std::wstring from a null pointer is undefined, hence the test. Unlike
// take_string, this leaves the text it was given unfreed.
std::wstring text_or_empty(const wchar_t* text) { return text == nullptr ? std::wstring() : std::wstring(text); }

}  // namespace

const wchar_t* LogonMessage(int32_t code) {
    switch (code) {
    case 0:
        return session_message::logon_ok;
    case -1:
        return session_message::no_account;
    case -2:
        return session_message::wrong_password;
    case HC_LOGON_SOAP_FAILED:
        return session_message::service_unreachable;
    case HC_LOGON_NOT_JSON:
        return session_message::reply_unreadable;
    default:  // -9 and every code outside the table
        return session_message::logon_exception;
    }
}

CServerSession::CServerSession(std::wstring defaultServerAddress) : m_strDefaultServer(std::move(defaultServerAddress)) {}

CServerSession::~CServerSession() { JoinWorker(); }

// join() throws on a thread that never ran or was already joined, hence the test. Call this
// without holding m_lock: the worker needs that lock to finish, so waiting for it would deadlock.
void CServerSession::JoinWorker() {
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

// SetServerURL takes m_lock itself and the mutex is not recursive, so the lock is held in short
// pieces instead of over the whole method. The version is emptied because GetServerVersion would
// otherwise go on returning the previous server's.
void CServerSession::ApplyServerURL(const std::wstring& address) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_strServerAddress = address;
    }
    SetServerURL(address);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_strServerVersion.clear();
    }
    HC_InitWebService(address.c_str());
}

// The first match wins: blank, default prefix, unparsable, push scheme, other web service. Host,
// port and tube are written here for a push address only; for the two web service types the
// prepare fills them.
ServerType CServerSession::SetServerURL(const std::wstring& address) {
    std::lock_guard<std::mutex> hold(m_lock);
    // The limits come from a logon, so they return to -1 until one succeeds on the new address.
    m_nMaxStorage = -1;
    m_nDurationLimit = -1;
    m_strRtmpAddress.clear();
    const std::wstring trimmed = TrimBlanks(address);
    ParsedServerURL parsed;
    if (trimmed.empty()) {
        m_nType = ServerTypeOffline;
    } else if (!m_strDefaultServer.empty() && trimmed.compare(0, m_strDefaultServer.size(), m_strDefaultServer) == 0) {
        // An empty default would be a prefix of every address, which is why it is ruled out first.
        // The comparison is case-sensitive.
        m_nType = ServerTypeService;
    } else if (!ParseServerURL(trimmed, parsed)) {
        m_nType = ServerTypeOffline;
    } else if (EqualsIgnoringCase(parsed.scheme, L"rtsp") || EqualsIgnoringCase(parsed.scheme, L"rtmp")) {
        m_nType = ServerTypePush;
        // ParseServerURL keeps a push scheme as it was typed, so "RTMP" has to match as well. The
        // protocol is 2 for rtmp and 1 for rtsp, and only rtmp keeps the full address.
        const bool rtmp = EqualsIgnoringCase(parsed.scheme, L"rtmp");
        m_nProtocol = rtmp ? 2 : 1;
        if (rtmp) {
            m_strRtmpAddress = trimmed;
        }
        m_strHost = parsed.host;
        m_nPort = parsed.port;
        m_nTube = parsed.tube;
    } else {
        m_nType = ServerTypeOtherService;  // http and https; the prepare supplies the target
    }
    return m_nType;
}

void CServerSession::StartLogon(const std::wstring& account, const std::wstring& password,
                                platform::window::handle reply) {
    // Assigning to a std::thread that is still joinable terminates the program, so the last worker
    // is joined first. The wait also ensures that it has read the fields set below before they
    // change.
    JoinWorker();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_strWorkerAccount = account;
        m_strWorkerPassword = password;
        m_replyWindow = reply;
    }
    m_worker = std::thread([this] { RunLogon(); });
}

void CServerSession::QueryActivityList(const std::wstring& account, platform::window::handle reply) {
    // Logon and query share one thread and the same account and reply fields, so a logon still
    // running is finished first.
    JoinWorker();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_strWorkerAccount = account;
        m_replyWindow = reply;
    }
    m_worker = std::thread([this] { RunActivityList(); });
}

int CServerSession::Logon(const std::wstring& account, const std::wstring& password) {
    int64_t maxStorage = -1;
    int32_t duration = -1;
    {
        // Reset before the call, so that a failed logon leaves -1 and not the limits of an earlier
        // account.
        std::lock_guard<std::mutex> hold(m_lock);
        m_nMaxStorage = -1;
        m_nDurationLimit = -1;
    }
    const int32_t code = HC_Logon(account.c_str(), password.c_str(), &maxStorage, &duration);
    std::lock_guard<std::mutex> hold(m_lock);
    m_strLastMessage = LogonMessage(code);
    if (code != 0) {
        return 0;
    }
    m_nMaxStorage = maxStorage;
    m_nDurationLimit = duration;
    // Only a successful logon replaces the account that PrepareOnService sends.
    m_strAccount = account;
    return 1;
}

void CServerSession::RunLogon() {
    std::wstring account, password, portraitPath;
    platform::window::handle reply;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        account = m_strWorkerAccount;
        password.swap(m_strWorkerPassword);  // the session keeps no copy of the digest
        reply = m_replyWindow;
    }
    const int result = Logon(account, password);
    std::fill(password.begin(), password.end(), L'\0');
    // After a failed logon the portrait is empty, which clears the address left by an earlier
    // logon and skips the download.
    std::wstring portrait = result == 1 ? take_string(HC_GetPortrait()) : std::wstring();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_strPortraitAddress = portrait;
        portraitPath = m_strPortraitPath;
    }
    if (!portrait.empty() && !portraitPath.empty()) {
        DownloadFile(portrait, portraitPath);  // a failed download keeps the old picture
    }
    // Posted last, once the members are stored and the download has ended, so the receiver finds
    // complete results and waits hardly at all in JoinWorker.
    platform::window::post_message(reply, WM_LOGON_RESULT, result, 0);
}

void CServerSession::RunActivityList() {
    // The returned text is dropped. The call is made to fill m_strServerVersion on the worker,
    // whatever the server type is.
    GetServerVersion();
    std::wstring account;
    platform::window::handle reply;
    ServerType type;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        account = m_strWorkerAccount;
        reply = m_replyWindow;
        type = m_nType;
    }
    // The other types have no list to ask for; m_activities keeps its earlier value on this path.
    if (type != ServerTypeService) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_strLastMessage = session_message::list_not_offered;
        }
        platform::window::post_message(reply, WM_ACTIVITY_LIST, kActivityListNotOffered, 0);
        return;
    }
    const ActivityList* list = HC_GetActivityList(account.c_str());
    std::optional<std::vector<SessionActivity>> activities;
    if (list != nullptr) {
        // An engaged but empty vector means that the query succeeded with no activities, while
        // nullopt means that it failed.
        activities.emplace();
        for (int32_t i = 0; i < list->count; ++i) {
            const ActivityEntry& entry = list->items[i];
            activities->push_back({entry.id, entry.cloudRecord, text_or_empty(entry.title)});
        }
    }
    const std::wstring failure = list == nullptr ? take_string(HC_GetErrorMsg()) : std::wstring();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // A failed query moves nullopt in and so drops the earlier list. A successful one leaves
        // the last message as it was.
        m_activities = std::move(activities);
        if (list == nullptr) {
            m_strLastMessage = failure;
        }
    }
    platform::window::post_message(reply, WM_ACTIVITY_LIST, list != nullptr ? kActivityListReady : kActivityListFailed,
                                   0);
}

// Takes m_lock itself, so callers must have released it.
void CServerSession::StoreClientMessage() {
    std::wstring message = take_string(HC_GetErrorMsg());
    std::lock_guard<std::mutex> hold(m_lock);
    m_strLastMessage = std::move(message);
}

int CServerSession::Prepare(int32_t id) {
    ServerType type;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_bAnnounced = false;
        type = m_nType;
        if (type != ServerTypePush) {
            m_strRtmpAddress.clear();  // only a push address or this prepare's reply gives one
        }
        if (type == ServerTypeOffline) {
            m_nProtocol = 0;
        }
    }
    switch (type) {
    case ServerTypeService:
        return PrepareOnService(id);
    case ServerTypeOtherService:
        return PrepareOnOtherService(id);
    default:
        // SetServerURL has already split a push address, and offline has no server to ask, so both
        // succeed without a client call.
        return 1;
    }
}

int CServerSession::PrepareOnService(int32_t id) {
    std::optional<SessionActivity> entry;
    std::wstring account;
    {
        // The activity is copied out, so that the lock can be released before the client call.
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_activities) {
            for (const SessionActivity& activity : *m_activities) {
                if (activity.id == id) {
                    entry = activity;
                    break;
                }
            }
        }
        account = m_strAccount;
    }
    if (!entry) {
        return 0;
    }
    const LiveInfo* info = HC_Prepare2(id, account.c_str(), entry->cloudRecord);
    if (info == nullptr) {
        StoreClientMessage();
        return 0;
    }
    bool refused;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_nProtocol = info->protocol;
        m_strHost = text_or_empty(info->server);
        m_nPort = info->port;
        m_nTube = info->tube;
        m_bMayRecord = info->canRecord != 0;
        m_strRtmpAddress = text_or_empty(info->rtmpURL);
        m_chosenActivity = entry;
        // An activity with cloudRecord 1 and a reply with canRecord 0 gives -1; cloudRecord 0 with
        // canRecord 0 gives 1. The target is stored in both cases, so StartLive can follow a -1.
        refused = entry->cloudRecord != 0 && info->canRecord == 0;
    }
    if (refused) {
        StoreClientMessage();
        return -1;
    }
    return 1;
}

int CServerSession::PrepareOnOtherService(int32_t id) {
    const LiveInfo* info = HC_Prepare(id);
    if (info == nullptr) {
        StoreClientMessage();
        return 0;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_nProtocol = info->protocol;
    m_strHost = text_or_empty(info->server);
    m_nPort = info->port;
    m_nTube = info->tube;
    if (!m_liveRecord) {
        m_liveRecord.emplace();
    }
    m_liveRecord->liveId = info->liveId;
    m_liveRecord->title = text_or_empty(info->title);
    return 1;
}

void CServerSession::StartLive() {
    ServerType type;
    std::optional<SessionActivity> chosen;
    std::optional<OtherServiceLive> live;
    bool mayRecord;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        type = m_nType;
        chosen = m_chosenActivity;
        live = m_liveRecord;
        mayRecord = m_bMayRecord;
    }
    // Push and offline make no call below and count as announced. On the default service only
    // status 0 does.
    bool announced = true;
    if (type == ServerTypeService) {
        if (!chosen) {
            return;
        }
        announced = HC_StartLive2(chosen->id, mayRecord ? 1 : 0) == 0;  // a failure is repeated later
    } else if (type == ServerTypeOtherService && live) {
        HC_StartLive(live->liveId);  // announced once, whatever the status
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_bAnnounced = announced;
}

void CServerSession::StopLive() {
    ServerType type;
    std::optional<SessionActivity> chosen;
    std::optional<OtherServiceLive> live;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        type = m_nType;
        chosen = m_chosenActivity;
        live = m_liveRecord;
    }
    // The ids come from the last prepare; without one, or for push and offline, no call is made.
    if (type == ServerTypeService && chosen) {
        HC_StopLive(chosen->id);
    } else if (type == ServerTypeOtherService && live) {
        HC_StopLive(live->liveId);
    }
}

std::wstring CServerSession::GetServerVersion() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_strServerVersion.empty()) {
            return m_strServerVersion;
        }
    }
    // An empty reply is not treated as cached, so the next call asks the server again.
    std::wstring version = take_string(HC_GetServerVersion());
    std::lock_guard<std::mutex> hold(m_lock);
    m_strServerVersion = version;
    return version;
}

void CServerSession::SetPortraitPath(const std::wstring& path) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_strPortraitPath = path;
}

// Each getter copies its member under the lock, so the caller's value stays fixed while a worker
// runs. Two getters in a row lock separately, so a worker's update can fall between them.
#define SESSION_GETTER(type, name, member)            \
    type CServerSession::name() const {               \
        std::lock_guard<std::mutex> hold(m_lock);     \
        return member;                                \
    }
SESSION_GETTER(ServerType, Type, m_nType)
SESSION_GETTER(std::wstring, ServerAddress, m_strServerAddress)
SESSION_GETTER(std::wstring, Account, m_strAccount)
SESSION_GETTER(std::wstring, LastMessage, m_strLastMessage)
SESSION_GETTER(std::wstring, PortraitAddress, m_strPortraitAddress)
SESSION_GETTER(std::wstring, PortraitPath, m_strPortraitPath)
SESSION_GETTER(std::optional<std::vector<SessionActivity>>, Activities, m_activities)
SESSION_GETTER(std::optional<SessionActivity>, ChosenActivity, m_chosenActivity)
SESSION_GETTER(std::optional<OtherServiceLive>, LiveRecord, m_liveRecord)
SESSION_GETTER(bool, Announced, m_bAnnounced)
SESSION_GETTER(std::wstring, Host, m_strHost)
SESSION_GETTER(int32_t, Port, m_nPort)
SESSION_GETTER(int32_t, Tube, m_nTube)
SESSION_GETTER(int32_t, Protocol, m_nProtocol)
SESSION_GETTER(bool, MayRecord, m_bMayRecord)
SESSION_GETTER(std::wstring, RtmpAddress, m_strRtmpAddress)
SESSION_GETTER(int64_t, MaxStorage, m_nMaxStorage)
SESSION_GETTER(int32_t, DurationLimit, m_nDurationLimit)
#undef SESSION_GETTER
