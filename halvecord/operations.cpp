/*
 * Turns the status and reply of a service call into a return value and updates of the shared
 * WebServiceState. For logon, the list and the prepares, a negative status stores a failure
 * message; otherwise the reply is parsed and its members are written into the state. A malformed
 * member throws from the inner helpers and is caught in the outer reader. The record pointers
 * returned point into the state, so the next update can change what they show.
 */
#include "halvecord/operations.h"

#include "halvecord/json_values.h"
#include "halvecord/settings.h"

namespace halvecord {
namespace {

void read_logon_figures(WebServiceState& state, const Json::Value& root, int64_t* max_storage, int32_t* duration) {
    // The figures are read only when both can be delivered. With either pointer null, a reply that
    // lacks maxStorage or duration is still accepted.
    if (max_storage != nullptr && duration != nullptr) {
        *max_storage = read_int64(root, "maxStorage");
        *duration = read_integer(root, "duration");
    }
    if (root.isMember("portrait")) {
        std::wstring portrait = read_text(root, "portrait");
        if (equal_ignoring_case(portrait, home_page)) {
            portrait.clear();
        }
        state.m_strPortrait = std::move(portrait);
    }
}

// The fields that both prepares write, in their order; Prepare2's own go between and after.
void read_live_fields(WebServiceState& state, const Json::Value& root, bool second) {
    // The record is filled in place, so when a member throws, those before it are already written
    // and the caller returns null. Without second, rtmpURL, storageUsed and canRecord are left
    // untouched.
    LiveInfo& info = state.m_liveInfo.fields();
    std::wstring protocol = read_text(root, "protocol");
    info.protocol = equal_ignoring_case(protocol, L"rtsp") ? 1 : 2;
    state.m_liveInfo.set_server(read_text(root, "server"));
    info.port = read_integer(root, "port");
    info.tube = read_integer(root, "tube");
    if (second) {
        state.m_liveInfo.set_rtmp_url(read_optional_text(root, "rtmpURL", L""));
    }
    // Absent and null both give -1, where read_integer would throw. Indexing root directly works
    // because the reads above have already proved it an object.
    info.liveId = root["liveId"].isNull() ? -1 : read_integer(root, "liveId");
    state.m_liveInfo.set_title(read_optional_text(root, "title", L""));
    if (second) {
        info.storageUsed = read_int64(root, "storageUsed");
        info.canRecord = read_flag(root, "canRecord");
    }
}

// Prepare and Prepare2 after a successful SOAP call: null on "succeed" false.
const LiveInfo* read_prepared(WebServiceState& state, const Json::Value& root, bool second, uint8_t wish) {
    // Must come first: it throws unless root is an object, which the direct "msg" lookup relies
    // on. On false, m_liveInfo is not written.
    if (!read_truth(root, "succeed")) {
        state.m_strMessage = root["msg"].isNull() ? std::wstring(message::unknown_reason) : read_text(root, "msg");
        return nullptr;
    }
    read_live_fields(state, root, second);
    if (!second) {
        state.m_strMessage = message::prepare_ok;
    } else if (state.m_liveInfo.record()->canRecord == wish) {
        state.m_strMessage = message::prepare2_ok;
    } else {
        state.m_strMessage = read_text(root, "message");
    }
    return state.m_liveInfo.record();
}

const LiveInfo* read_any_prepare(WebServiceState& state, int32_t status, const std::string& reply, bool second,
                                 uint8_t wish) {
    if (status < 0) {
        state.m_strMessage = second ? message::prepare2_soap_failed : message::prepare_soap_failed;
        return nullptr;
    }
    const auto root = parse_reply(reply);
    try {
        if (root) {
            return read_prepared(state, *root, second, wish);
        }
    } catch (const malformed_reply&) {
    }
    // Reached when the text did not parse or when a member was malformed; both give the same
    // answer.
    state.m_strMessage = message::not_json;
    return nullptr;
}

void read_activities(WebServiceState& state, const Json::Value& root) {
    if (!root.isObject()) {
        throw malformed_reply{};
    }
    const Json::Value activities = root["activities"];
    // Only an object is refused. A missing, null or scalar value counts as no activities and leads
    // to a list without new entries, not to a failure.
    if (activities.isObject()) {
        throw malformed_reply{};
    }
    const Json::ArrayIndex n = activities.isArray() ? activities.size() : 0;
    for (Json::ArrayIndex i = 0; i < n; ++i) {
        const Json::Value& entry = activities[i];
        if (!entry.isObject()) {
            throw malformed_reply{};
        }
        std::wstring title = read_text(entry, "title");
        const int32_t id = read_integer(entry, "id");
        // Absence means 0, but a member that is present must suit read_flag, so an explicit null
        // throws.
        const uint8_t cloud_record = entry.isMember("cloudRecord") ? read_flag(entry, "cloudRecord") : 0;
        state.m_activityList.append(id, cloud_record, std::move(title));
    }
}

}  // namespace

int32_t read_logon(WebServiceState& state, int32_t status, const std::string& reply, int64_t* max_storage,
                   int32_t* duration) {
    if (status < 0) {
        state.m_strMessage = message::logon_soap_failed;
        return HC_LOGON_SOAP_FAILED;
    }
    const auto root = parse_reply(reply);
    try {
        if (root) {
            // Also proves that root is an object, which the isMember test in read_logon_figures
            // depends on.
            const int32_t code = read_integer(*root, "code");
            if (code == 0) {
                // Read leniently so that a missing or null msg gives an empty message instead of
                // failing a successful logon.
                state.m_strMessage = read_lenient_text(*root, "msg");
                read_logon_figures(state, *root, max_storage, duration);
            } else if (code == -1) {
                state.m_strMessage = message::no_account;
            } else if (code == -2) {
                state.m_strMessage = message::wrong_password;
            } else if (code == -9) {
                state.m_strMessage = message::logon_exception;
            }
            return code;  // any other code leaves the message as it was
        }
    } catch (const malformed_reply&) {
    }
    state.m_strMessage = message::not_json;
    return HC_LOGON_NOT_JSON;
}

// Unlike the other readers, this one never writes m_strMessage. A negative status returns an empty
// text and leaves m_strVersion alone; a missing or non-string version clears it.
std::wstring read_version(WebServiceState& state, int32_t status, const std::string& reply) {
    if (status < 0) {
        return {};
    }
    const auto root = parse_reply(reply);
    try {
        if (root) {
            state.m_strVersion = upper_case(read_text(*root, "version"));
        }
    } catch (const malformed_reply&) {
        state.m_strVersion.clear();
    }
    return state.m_strVersion;
}

const ActivityList* read_activity_list(WebServiceState& state, int32_t status, const std::string& reply) {
    if (status < 0) {
        state.m_strMessage = message::list_soap_failed;
        return nullptr;
    }
    const auto root = parse_reply(reply);
    try {
        if (root) {
            read_activities(state, *root);
            return state.m_activityList.record();
        }
    } catch (const malformed_reply&) {
        // Entries ahead of the malformed one are already appended: if the second of three lacks a
        // title, the first is in the list. Clearing keeps a half-read list out of the state.
        state.ClearActivityList();
    }
    state.m_strMessage = message::not_json;
    return nullptr;
}

// The wish of 0 is only a filler; it is not looked at when second is false.
const LiveInfo* read_prepare(WebServiceState& state, int32_t status, const std::string& reply) {
    return read_any_prepare(state, status, reply, false, 0);
}

const LiveInfo* read_prepare2(WebServiceState& state, int32_t status, const std::string& reply, uint8_t wish) {
    return read_any_prepare(state, status, reply, true, wish);
}

}  // namespace halvecord
