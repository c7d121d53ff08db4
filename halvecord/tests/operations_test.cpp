// Each operation through the wire: the reply the stand-in gives, then the result, the message and
// the fields the export writes.
#include "service_fixture.h"

#include "halvecord/operations.h"
#include "halvecord/web_service_state.h"

#include <functional>

namespace halvecord::testing {
namespace {

// Each test scripts a reply, calls an export and then looks at what the library returned and
// stored. Every answer or answer_with call replaces the whole scenario, so only the operation
// named last has a scripted reply.
class Operations : public service_test {
protected:
    // Sets the message to a known text through a failed activity list.
    static void mark_message() {
        // Because this replaces the scenario, a test must call mark_message before it scripts the
        // operation it is about. The known text then shows whether a later call stored a message
        // or left the old one. A failed ASSERT here leaves only this helper, not the calling test.
        answer("ActivityList", "not json");
        ASSERT_EQ(HC_GetActivityList(L"x"), nullptr);
        ASSERT_EQ(error_message(), message::not_json);
    }
};

struct logon_case {
    const char* name;
    const char* reply;  // null: the SOAP call fails (a fault)
    bool with_pointers;
    int32_t code;
    const wchar_t* message;  // null: the message stays as it was
    // In this field and the next, -1 is what the test stores before the call, so expecting -1
    // means the figure was not written.
    int64_t storage;
    int32_t duration;
};

TEST_F(Operations, LogonReadsCodeMessageAndFigures) {
    // Declared ahead of the table because one row keeps the raw pointer from deep.c_str().
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // Several rows pin down order and laziness. With null pointers the object in maxStorage, which
    // would otherwise be malformed, goes unread and the logon succeeds. With duration missing the
    // call reports bad JSON, yet storage is already 5, so the figures are written one after the
    // other. Code -3 is passed through and its msg ignored, and the text " -99999999999" saturates
    // to INT32_MIN. 1099511627776 is 2^40, too large for 32 bits.
    const std::vector<logon_case> cases = {
        {"code as a string, storage beyond 32 bits",
         R"({"code":"0","msg":"登录成功","maxStorage":"1099511627776","duration":3600})", true, 0, L"登录成功",
         1099511627776LL, 3600},
        {"null pointers leave the figures unread", R"({"code":0,"msg":"ok","maxStorage":{}})", false, 0, L"ok", -1, -1},
        {"lenient msg: number", R"({"code":0,"msg":12.5,"maxStorage":1,"duration":2})", true, 0, L"12.5", 1, 2},
        {"lenient msg: missing", R"({"code":0,"maxStorage":1,"duration":2})", true, 0, L"", 1, 2},
        {"lenient msg: boolean", R"({"code":0,"msg":true,"maxStorage":1,"duration":2})", true, 0, L"true", 1, 2},
        {"comments allowed", "/* c */ {\"code\": -1} // end", true, -1, message::no_account, -1, -1},
        {"wrong password", R"({"code":-2})", true, -2, message::wrong_password, -1, -1},
        {"service exception", R"({"code":"-9"})", true, -9, message::logon_exception, -1, -1},
        {"another code keeps the message", R"({"code":-3,"msg":"x"})", true, -3, nullptr, -1, -1},
        {"saturating code text", R"({"code":" -99999999999"})", true, INT32_MIN, nullptr, -1, -1},
        {"not JSON", "<html>", true, HC_LOGON_NOT_JSON, message::not_json, -1, -1},
        {"empty result", "", true, HC_LOGON_NOT_JSON, message::not_json, -1, -1},
        {"root not an object", "[1,2]", true, HC_LOGON_NOT_JSON, message::not_json, -1, -1},
        {"code is an object", R"({"code":{}})", true, HC_LOGON_NOT_JSON, message::not_json, -1, -1},
        {"code has a fraction", R"({"code":0.5})", true, HC_LOGON_NOT_JSON, message::not_json, -1, -1},
        {"code is a boolean", R"({"code":false})", true, HC_LOGON_NOT_JSON, message::not_json, -1, -1},
        {"msg is an array", R"({"code":0,"msg":[1]})", true, HC_LOGON_NOT_JSON, message::not_json, -1, -1},
        {"duration missing", R"({"code":0,"msg":"m","maxStorage":5})", true, HC_LOGON_NOT_JSON, message::not_json, 5, -1},
        {"nesting beyond the bound", deep.c_str(), true, HC_LOGON_NOT_JSON,
         message::not_json, -1, -1},
        {"fault", nullptr, true, HC_LOGON_SOAP_FAILED, message::logon_soap_failed, -1, -1},
    };
    for (const logon_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Planted anew for each row, so that a message left by the previous row cannot pass for
        // this one's.
        mark_message();
        if (c.reply == nullptr) {
            // A fault needs a mode entry, which answer cannot give because it sets only the result
            // text.
            Json::Value spec;
            spec["mode"] = "fault";
            answer_with("Logon", spec);
        } else {
            answer("Logon", c.reply);
        }
        int64_t storage = -1;
        int32_t duration = -1;
        // The account and digest are arbitrary: the scripted reply alone decides the outcome.
        EXPECT_EQ(HC_Logon(L"account", L"digest", c.with_pointers ? &storage : nullptr,
                           c.with_pointers ? &duration : nullptr),
                  c.code);
        // A null expectation stands for the planted text, which must have survived the call.
        EXPECT_EQ(error_message(), c.message == nullptr ? std::wstring(message::not_json) : std::wstring(c.message));
        EXPECT_EQ(storage, c.storage);
        EXPECT_EQ(duration, c.duration);
    }
}

// The steps build on each other: the portrait is stored in the library between logons, so each
// expectation depends on the calls before it and the order must stay.
TEST_F(Operations, LogonPortraitIsKeptEmptiedOrLeft) {
    answer("Logon", R"({"code":0,"msg":"m","portrait":"http://127.0.0.1/p.png"})");
    ASSERT_EQ(HC_Logon(L"a", L"d", nullptr, nullptr), 0);
    EXPECT_EQ(taken_string(HC_GetPortrait()).text(), L"http://127.0.0.1/p.png");
    // A successful logon without a portrait member leaves the earlier one in place.
    answer("Logon", R"({"code":0,"msg":"m"})");
    ASSERT_EQ(HC_Logon(L"a", L"d", nullptr, nullptr), 0);
    EXPECT_EQ(taken_string(HC_GetPortrait()).text(), L"http://127.0.0.1/p.png");
    // A refused logon does not touch the portrait either, although its reply offers a new one.
    answer("Logon", R"({"code":-1,"portrait":"http://127.0.0.1/other.png"})");
    ASSERT_EQ(HC_Logon(L"a", L"d", nullptr, nullptr), -1);
    EXPECT_EQ(taken_string(HC_GetPortrait()).text(), L"http://127.0.0.1/p.png");
    // This address clears the stored portrait although the logon succeeds.
    answer("Logon", R"({"code":0,"msg":"m","portrait":"HTTP://WWW.Brelvantix.EXAMPLE/"})");
    ASSERT_EQ(HC_Logon(L"a", L"d", nullptr, nullptr), 0);
    // Kept in a variable because two checks look at the same string: cleared means an empty
    // string, not null.
    const taken_string portrait(HC_GetPortrait());
    EXPECT_FALSE(portrait.null());
    EXPECT_EQ(portrait.text(), L"");
}

TEST_F(Operations, VersionIsUpperCasedOrEmpty) {
    // Upper-casing leaves characters without case as they are, so "版本b" becomes "版本B". The number
    // 3 is not turned into text; it counts as unreadable and gives an empty version, like a
    // missing member.
    const std::vector<std::pair<std::string, std::wstring>> cases = {
        {R"({"version":"2.1.0-beta"})", L"2.1.0-BETA"},
        {R"({"version":"版本b"})", L"版本B"},
        {"not json", L""},
        {R"({"version":3})", L""},
        {R"({"other":"x"})", L""},
    };
    for (const auto& [reply, version] : cases) {
        SCOPED_TRACE(reply);
        mark_message();
        answer("Version", reply);
        EXPECT_EQ(taken_string(HC_GetServerVersion()).text(), version);
        // The state must hold the same text as the returned string, also when it is empty, so a
        // failed read overwrites the version of the previous row.
        EXPECT_EQ(loaded_state()->m_strVersion, version);
        EXPECT_EQ(error_message(), message::not_json);  // Version stores no message
    }
}

// When ok is false the entries are not looked at, since no list is returned.
struct list_case {
    const char* reply;
    bool ok;
    std::vector<std::tuple<int32_t, uint8_t, std::wstring>> entries;
};

TEST_F(Operations, ActivityListKeepsOrderAndDefaults) {
    // In the first row "-4x" reads as -4, 5.0 as 5, a missing cloudRecord as 0 and a 7 there as 1.
    // An absent, null or plain number activities gives an empty list, but an object there is an
    // error. One bad entry refuses the whole list, as with the 7 after a good entry, and
    // cloudRecord may be missing but not null.
    const std::vector<list_case> cases = {
        {R"({"activities":[{"id":3,"title":"第一","cloudRecord":"1"},{"id":"-4x","title":"b"},)"
         R"({"id":5.0,"title":"c","cloudRecord":7}]})",
         true, {{3, 1, L"第一"}, {-4, 0, L"b"}, {5, 1, L"c"}}},
        {R"({"activities":[]})", true, {}},
        {R"({"other":1})", true, {}},
        {R"({"activities":null})", true, {}},
        {R"({"activities":5})", true, {}},
        {R"({"activities":{"id":1}})", false, {}},
        {R"({"activities":[{"id":1,"title":"a"},7]})", false, {}},
        {R"({"activities":[{"id":1}]})", false, {}},
        {R"({"activities":[{"id":1,"title":"a","cloudRecord":null}]})", false, {}},
        {"[]", false, {}},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.reply);
        answer("ActivityList", c.reply);
        const ActivityList* list = HC_GetActivityList(L"account");
        if (!c.ok) {
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(error_message(), message::not_json);
            continue;
        }
        ASSERT_NE(list, nullptr);
        // Asserted, not just expected, because the loop below indexes items by the expected size.
        ASSERT_EQ(list->count, static_cast<int32_t>(c.entries.size()));
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(list->items[i].id, std::get<0>(c.entries[i]));
            EXPECT_EQ(list->items[i].cloudRecord, std::get<1>(c.entries[i]));
            // The title is a raw pointer; wrapping it compares the text, not the addresses.
            EXPECT_EQ(std::wstring(list->items[i].title), std::get<2>(c.entries[i]));
        }
    }
    // A failed call is told apart from an unreadable reply by its own message, though both return
    // null.
    Json::Value spec;
    spec["mode"] = "fault";
    answer_with("ActivityList", spec);
    EXPECT_EQ(HC_GetActivityList(L"account"), nullptr);
    EXPECT_EQ(error_message(), message::list_soap_failed);
}

// second selects Prepare2, and wish is used only then. check may be empty for rows where no record
// is expected.
struct prepare_case {
    const char* name;
    bool second;
    int32_t wish;
    const char* reply;
    bool ok;
    std::wstring message;
    std::function<void(const LiveInfo&)> check;
};

TEST_F(Operations, PrepareAndPrepare2WriteTheLiveRecord) {
    // The protocol text is matched without regard to case: "RTSP" gives 1 and "rtmp" gives 2. A
    // null liveId becomes -1 and a missing title an empty one. 8589934592 is 2^33, which shows
    // storageUsed keeps 64 bits. When the wish is 1 but canRecord comes back 0, the record is
    // still returned and the reply's own message is stored in place of the fixed one. A refusal
    // whose msg is null falls back to unknown_reason.
    const std::vector<prepare_case> cases = {
        {"Prepare", false, 0,
         R"({"succeed":"TRUE","protocol":"RTSP","server":"s.example","port":"1935","tube":77,"liveId":null})", true,
         message::prepare_ok,
         [](const LiveInfo& i) {
             EXPECT_EQ(i.protocol, 1);
             EXPECT_EQ(std::wstring(i.server), L"s.example");
             EXPECT_EQ(i.port, 1935);
             EXPECT_EQ(i.tube, 77);
             EXPECT_EQ(i.liveId, -1);
             EXPECT_EQ(std::wstring(i.title), L"");
         }},
        {"Prepare2, wish met", true, 1,
         R"({"succeed":true,"protocol":"rtmp","server":"h","port":1,"tube":2,"liveId":"9","title":"标题",)"
         R"("rtmpURL":"rtmp://h/live/2","storageUsed":"8589934592","canRecord":1})",
         true, message::prepare2_ok,
         [](const LiveInfo& i) {
             EXPECT_EQ(i.protocol, 2);
             EXPECT_EQ(i.liveId, 9);
             EXPECT_EQ(std::wstring(i.title), L"标题");
             EXPECT_EQ(std::wstring(i.rtmpURL), L"rtmp://h/live/2");
             EXPECT_EQ(i.storageUsed, 8589934592LL);
             EXPECT_EQ(i.canRecord, 1);
         }},
        {"Prepare2, wish differs", true, 1,
         R"({"succeed":true,"protocol":"rtmp","server":"h","port":1,"tube":2,"storageUsed":0,"canRecord":0,)"
         R"("message":"云录制空间不足"})",
         true, L"云录制空间不足", [](const LiveInfo& i) { EXPECT_EQ(i.canRecord, 0); }},
        {"succeed false with msg", false, 0, R"({"succeed":"yes","msg":"活动未开始"})", false, L"活动未开始", nullptr},
        {"succeed false without msg", true, 0, R"({"succeed":false,"msg":null})", false, message::unknown_reason, nullptr},
        {"not JSON", false, 0, "", false, message::not_json, nullptr},
        {"port is an array", false, 0, R"({"succeed":true,"protocol":"x","server":"h","port":[1],"tube":2})", false,
         message::not_json, nullptr},
        {"succeed missing", true, 0, R"({"protocol":"x"})", false, message::not_json, nullptr},
    };
    for (const prepare_case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.second ? "Prepare2" : "Prepare", c.reply);
        const LiveInfo* info = c.second ? HC_Prepare2(5, L"account", c.wish) : HC_Prepare(5);
        EXPECT_EQ(info != nullptr, c.ok);
        EXPECT_EQ(error_message(), c.message);
        // The expectation above does not stop the test on a mismatch, so the pointer is tested
        // before use; calling an empty std::function would throw.
        if (info != nullptr && c.check) {
            c.check(*info);
        }
    }
    Json::Value spec;
    spec["mode"] = "fault";
    answer_with("Prepare", spec);
    EXPECT_EQ(HC_Prepare(1), nullptr);
    EXPECT_EQ(error_message(), message::prepare_soap_failed);
    // This replaces the fault set for Prepare, and the same spec must now give the message that
    // belongs to Prepare2.
    answer_with("Prepare2", spec);
    EXPECT_EQ(HC_Prepare2(1, L"a", 0), nullptr);
    EXPECT_EQ(error_message(), message::prepare2_soap_failed);
}

// Shows that these four exports look at the outcome of the call and not at the reply's content.
TEST_F(Operations, StartAndStopReportOnlyTheSoapStatus) {
    mark_message();
    // Built by hand because several operations must be scripted together, and answer would keep
    // only the last.
    Json::Value operations(Json::objectValue);
    operations["StartLive"]["result"] = R"({"succeed":false,"msg":"ignored"})";
    operations["StartLive2"]["result"] = "not json";
    operations["SetLiveInfo"]["mode"] = "nil";
    set_operations(operations);
    // All four return 0 although the replies are a refusal, text that is not JSON, a nil result
    // and, for StopLive, nothing scripted at all.
    EXPECT_EQ(HC_StartLive(1), 0);
    EXPECT_EQ(HC_StartLive2(1, 1), 0);
    EXPECT_EQ(HC_StopLive(1), 0);
    EXPECT_EQ(HC_SorvathSetLiveInfo(1, L"t", L"a", L"d"), 0);
    EXPECT_EQ(error_message(), message::not_json);
    // The same object is changed and sent again, since the service sees no change until
    // set_operations runs. StartLive still has its result text, but the fault mode takes
    // precedence.
    operations["StopLive"]["mode"] = "status";
    operations["StopLive"]["status"] = 404;
    operations["StartLive"]["mode"] = "fault";
    set_operations(operations);
    // Only the sign is checked: failure is any negative status, whether it comes from an HTTP 404
    // or a fault.
    EXPECT_LT(HC_StopLive(1), 0);
    EXPECT_LT(HC_StartLive(1), 0);
    // The planted text outlives the failures as well, so these exports store no message in either
    // case.
    EXPECT_EQ(error_message(), message::not_json);
}

}  // namespace
}  // namespace halvecord::testing
