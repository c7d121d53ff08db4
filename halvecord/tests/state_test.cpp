// The state across calls: the endpoint, the message, the records handed out, the state absent, and
// the one lock that keeps calls from overlapping.
#include "service_fixture.h"

#include "halvecord/operations.h"
#include "halvecord/web_service_state.h"
#include "tests/support/eventually.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace halvecord::testing {
namespace {

// A fresh state in place of the loaded one for the scope (the one made at load comes back after).
class fresh_state {
public:
    // replace_loaded_state returns the state it displaces. The constructor keeps that one, and the
    // destructor puts it back and deletes whatever was loaded in the meantime, so a test must not
    // delete the fresh state itself.
    fresh_state() : saved_(replace_loaded_state(new WebServiceState)) {}
    ~fresh_state() { delete replace_loaded_state(saved_); }
    // A copy would restore the saved state a second time and delete it, leaving a dangling pointer
    // loaded.
    fresh_state(const fresh_state&) = delete;
    fresh_state& operator=(const fresh_state&) = delete;

private:
    WebServiceState* saved_;
};

TEST(WebServiceState, EndpointIsBaseSlashAndServicePath) {
    fresh_state state;
    // Exactly one slash must stand between base and path, whether or not the base ends in one. The
    // empty base still gets the slash, which leaves an address without scheme or host.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"http://h.example/x/", L"http://h.example/x/services/BrelvantixService?wsdl"},
        {L"http://h.example/x", L"http://h.example/x/services/BrelvantixService?wsdl"},
        {L"http://h.example:8080", L"http://h.example:8080/services/BrelvantixService?wsdl"},
        {L"", L"/services/BrelvantixService?wsdl"},
    };
    for (const auto& [base, endpoint] : cases) {
        HC_InitWebService(base.c_str());
        EXPECT_EQ(loaded_state()->m_strEndpoint, endpoint);
    }
    // The empty base leaves no usable address: a SOAP failure, not the default endpoint.
    EXPECT_EQ(HC_Logon(L"a", L"d", nullptr, nullptr), HC_LOGON_SOAP_FAILED);
    EXPECT_LT(HC_StartLive(1), 0);
    // A null base counts as an empty one: the endpoint is overwritten, not kept from the call
    // before.
    HC_InitWebService(nullptr);
    EXPECT_EQ(loaded_state()->m_strEndpoint, L"/services/BrelvantixService?wsdl");
}

TEST(WebServiceState, WithoutTheStateEveryExportAnswersItsFixedValue) {
    // The scope class cannot serve here because it always loads a new state, so the pointer is
    // swapped by hand and must be put back before the test ends.
    WebServiceState* saved = replace_loaded_state(nullptr);
    HC_InitWebService(L"http://h.example/");
    // A marker value: the logon must leave the caller's variable alone when there is no state, not
    // zero it.
    int64_t storage = 5;
    int32_t duration = 5;
    EXPECT_EQ(HC_Logon(L"a", L"d", &storage, &duration), HC_LOGON_NO_STATE);
    EXPECT_EQ(storage, 5);
    EXPECT_EQ(HC_GetActivityList(L"a"), nullptr);
    EXPECT_EQ(HC_Prepare(1), nullptr);
    EXPECT_EQ(HC_Prepare2(1, L"a", 1), nullptr);
    // Without a state the live calls answer 1, unlike the 0 of a success and the negative value of
    // a SOAP failure.
    EXPECT_EQ(HC_StartLive(1), 1);
    EXPECT_EQ(HC_StartLive2(1, 1), 1);
    EXPECT_EQ(HC_StopLive(1), 1);
    EXPECT_EQ(HC_SorvathSetLiveInfo(1, L"t", L"a", L"d"), 1);
    // The text functions differ from the record functions above: they give a real, empty string
    // and not null, so a caller can handle the result in the usual way.
    for (wchar_t* text : {HC_GetServerVersion(), HC_GetErrorMsg(), HC_GetPortrait()}) {
        const taken_string s(text);
        EXPECT_FALSE(s.null());
        EXPECT_EQ(s.text(), L"");
    }
    replace_loaded_state(saved);
    EXPECT_EQ(loaded_state(), saved);
    // The address given while no state was loaded must not have reached the saved one by some
    // other path.
    EXPECT_NE(saved->m_strEndpoint, L"http://h.example/services/BrelvantixService?wsdl");
}

class State : public service_test {};

TEST_F(State, MessageSequence) {
    // The first message check expects an empty text, so messages left in the loaded state by
    // earlier tests must be out of the way.
    fresh_state state;
    HC_InitWebService(widen_ascii(service().base_url()).c_str());
    EXPECT_EQ(error_message(), L"");
    answer("ActivityList", "{");
    EXPECT_EQ(HC_GetActivityList(L"a"), nullptr);
    EXPECT_EQ(error_message(), message::not_json);
    // A live call that succeeds leaves the message of the earlier failure in place; the message is
    // not reset at the start of a call.
    answer("StartLive", "{}");
    EXPECT_EQ(HC_StartLive(1), 0);
    EXPECT_EQ(error_message(), message::not_json);
    // Nothing is expected to listen on port 1, so the connection fails and the message changes
    // from the JSON failure to the SOAP one.
    HC_InitWebService(L"http://127.0.0.1:1/");
    EXPECT_EQ(HC_GetActivityList(L"a"), nullptr);
    EXPECT_EQ(error_message(), message::list_soap_failed);
}

TEST_F(State, TheListAndTheLiveRecordStayTheLibrarysOwn) {
    answer("ActivityList", R"({"activities":[{"id":1,"title":"one"},{"id":2,"title":"two"}]})");
    const ActivityList* first = HC_GetActivityList(L"a");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->count, 2);
    answer("ActivityList", R"({"activities":[{"id":3,"title":"three"}]})");
    const ActivityList* second = HC_GetActivityList(L"a");
    // Both calls return the same record, refilled in place. The first pointer therefore shows the
    // new list too, and a caller who needs the old entries must copy them before calling again.
    EXPECT_EQ(second, first);
    ASSERT_EQ(second->count, 1);
    EXPECT_EQ(second->items[0].id, 3);
    EXPECT_EQ(std::wstring(second->items[0].title), L"three");

    // The second reply leaves out rtmpURL, storageUsed and canRecord on purpose, to show what
    // happens to fields a reply does not mention.
    Json::Value operations(Json::objectValue);
    operations["Prepare2"]["result"] = R"({"succeed":true,"protocol":"rtmp","server":"a","port":1,"tube":2,)"
                                       R"("rtmpURL":"rtmp://a/2","storageUsed":"123456789012","canRecord":1})";
    operations["Prepare"]["result"] = R"({"succeed":true,"protocol":"rtsp","server":"b","port":3,"tube":4,"liveId":6})";
    set_operations(operations);
    const LiveInfo* from_second = HC_Prepare2(1, L"a", 1);
    ASSERT_NE(from_second, nullptr);
    const LiveInfo* from_first = HC_Prepare(1);
    // The two prepare calls share one record. Fields in the later reply replace the old ones, so
    // server goes from a to b, while missing fields keep their values, so storageUsed stays
    // 123456789012 from the earlier call.
    EXPECT_EQ(from_first, from_second);
    EXPECT_EQ(std::wstring(from_first->server), L"b");
    EXPECT_EQ(from_first->protocol, 1);
    EXPECT_EQ(from_first->liveId, 6);
    EXPECT_EQ(from_first->canRecord, 1);
    EXPECT_EQ(from_first->storageUsed, 123456789012LL);
    EXPECT_EQ(std::wstring(from_first->rtmpURL), L"rtmp://a/2");
}

// Exchanges as the stand-in saw them: [start, end) in monotonic nanoseconds.
std::vector<std::pair<long long, long long>> intervals(const std::string& text) {
    std::vector<std::pair<long long, long long>> spans;
    std::istringstream lines(text);
    long long start = 0, end = 0;
    std::string operation;
    // Each entry is read as start, end and operation name; reading stops at the end of the text or
    // at the first entry that does not fit.
    while (lines >> start >> end >> operation) {
        spans.emplace_back(start, end);
    }
    // Sorting by start time lets the overlap check compare neighbours only, whatever order the log
    // was written in.
    std::sort(spans.begin(), spans.end());
    return spans;
}

TEST_F(State, CallsFromThreeThreadsNeverOverlap) {
    Json::Value operations(Json::objectValue);
    for (const char* op : {"Logon", "Version", "ActivityList"}) {
        // The delay holds each exchange open long enough that calls from the other threads would
        // overlap it if nothing serialized them.
        operations[op]["delay_ms"] = 100;
    }
    operations["Logon"]["result"] = R"({"code":0})";
    operations["Version"]["result"] = R"({"version":"v"})";
    operations["ActivityList"]["result"] = R"({"activities":[]})";
    set_operations(operations);
    // The log may already hold exchanges of earlier tests, so the nine new ones, three threads
    // with three calls each, are counted from here.
    const size_t before = intervals(service().exchanges()).size();
    std::vector<std::thread> threads;
    threads.emplace_back([] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(HC_Logon(L"a", L"d", nullptr, nullptr), 0);
    });
    threads.emplace_back([] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(taken_string(HC_GetServerVersion()).text(), L"V");
    });
    threads.emplace_back([] {
        for (int i = 0; i < 3; ++i) EXPECT_NE(HC_GetActivityList(L"a"), nullptr);
    });
    for (std::thread& t : threads) {
        t.join();
    }
    // The stand-in logs an exchange once its answer is out, so the last may come a moment later.
    EXPECT_TRUE(zorv::testing::eventually([&] { return intervals(service().exchanges()).size() == before + 9; }));
    const auto spans = intervals(service().exchanges());
    EXPECT_EQ(spans.size(), before + 9);
    for (size_t i = 1; i < spans.size(); ++i) {
        // With spans ordered by start, no overlap between neighbours means none between any two.
        // An end equal to the next start is allowed.
        EXPECT_LE(spans[i - 1].second, spans[i].first) << "exchanges " << i - 1 << " and " << i << " overlap";
    }
    EXPECT_EQ(service().most_at_once(), 1);
}

TEST_F(State, ASilentServerFailsWithinItsBoundThenTheNextCallGoesThrough) {
    // The limits are shared by the calls of both threads and outlive the test, so they are saved
    // here and restored after the join, when no call is running.
    const platform::http::limits saved = call_limits();
    call_limits().idle_ms = 1000;
    call_limits().total_ms = 1500;
    Json::Value operations(Json::objectValue);
    operations["Version"]["mode"] = "silence";
    // The server would hold the connection for 20 seconds, far beyond the 1.5 second total limit,
    // so an early return must come from the client's own bound.
    operations["Version"]["hold_ms"] = 20000;
    operations["Logon"]["result"] = R"({"code":0,"msg":"ok"})";
    set_operations(operations);
    using clock = std::chrono::steady_clock;
    clock::time_point silent_done, logon_done;
    std::wstring version = L"unset";
    const auto start = clock::now();
    std::thread silent([&] {
        version = taken_string(HC_GetServerVersion()).text();
        silent_done = clock::now();
    });
    // Gives the silent call time to take the lock first. Without the pause the logon could go
    // ahead of it and the order checked below would not hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(HC_Logon(L"a", L"d", nullptr, nullptr), 0);
    logon_done = clock::now();
    // The join must come before version and silent_done are read, since the other thread writes
    // both without further synchronization.
    silent.join();
    call_limits() = saved;
    EXPECT_EQ(version, L"");
    // Four seconds leave slack for a slow machine over the 1.5 second limit and still lie well
    // below the server's 20 second hold.
    EXPECT_LT(silent_done - start, std::chrono::seconds(4));
    EXPECT_GE(logon_done, silent_done);  // the logon waited for the lock
    EXPECT_EQ(error_message(), L"ok");
}

}  // namespace
}  // namespace halvecord::testing
