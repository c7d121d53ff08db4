// The session with the real libhalvecord.so against the stand-in live service.
#include "brelvantopc/core/server_session.h"

#include "scripted_http_server.h"
#include "tests/live_service/stand_in_service.h"
#include "tests/support/background_process.h"
#include "tests/support/peer_programs.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>

namespace {

using brelvantopc::testing::scripted_http_server;
using platform::window::posted_message;
using zorv::testing::temp_folder;

constexpr const char* kNamespace = "http://service.brelvantix.example/";
constexpr auto kPatience = std::chrono::seconds(30);
// The hex escape ends at P, which is no hex digit, so the literal is eight bytes long. Pictures in
// these tests start with it because the session checks for it before it keeps a download.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Widens byte by byte, which is right only for ASCII such as the addresses and paths here.
// Expected Chinese texts are therefore written as wide literals.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The empty indentation puts the JSON on one line.
std::string json_text(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

std::string file_text(const std::string& path) {
    const auto bytes = zorv::testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

class ServerSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = std::make_unique<zorv::testing::stand_in_service>(); }
    static void TearDownTestSuite() { service_.reset(); }

    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // service that is not there.
        ASSERT_TRUE(service_->ready()) << "the stand-in live service did not start";
        // Replaces the answers left by the previous test with an empty set.
        operations_ = Json::Value(Json::objectValue);
        apply();
    }

    // The stand-in as the service's own server (ServerType 0).
    std::unique_ptr<CServerSession> service_session() {
        auto session = std::make_unique<CServerSession>(wide(service_->base_url()));
        session->ApplyServerURL(wide(service_->base_url()));
        EXPECT_EQ(session->Type(), ServerTypeService);
        session->SetPortraitPath(wide(folder_.file("cache/portrait.png")));
        return session;
    }
    // The stand-in as another web service (ServerType 1).
    std::unique_ptr<CServerSession> other_service_session() {
        auto session = std::make_unique<CServerSession>(L"http://live.brelvantix.example/");
        session->ApplyServerURL(wide(service_->base_url()));
        EXPECT_EQ(session->Type(), ServerTypeOtherService);
        return session;
    }

    void answer(const char* operation, const Json::Value& result) {
        // Starts from a fresh object, so a fault or delay set earlier for this operation is gone;
        // the other operations keep their answers.
        operations_[operation] = Json::Value(Json::objectValue);
        // The result is JSON text inside a string, not a nested object, which is why a test can
        // also send text that is no JSON.
        operations_[operation]["result"] = json_text(result);
        apply();
    }
    // Takes the whole spec, for answers that need more than a result: a fault mode, a delay or a
    // malformed text.
    void answer_with(const char* operation, const Json::Value& spec) {
        operations_[operation] = spec;
        apply();
    }
    void apply() { service_->set_scenario(operations_, kNamespace); }

    // How many requests of an operation the stand-in received so far.
    static int calls_of(const std::string& operation) {
        int n = 0;
        for (const std::string& request : service_->requests()) {
            // The space after the name keeps Prepare from matching Prepare2 and StartLive from
            // matching StartLive2.
            n += request.find("<snp:" + operation + " ") != std::string::npos;
        }
        return n;
    }
    static std::string last_request_of(const std::string& operation) {
        std::string last;
        for (const std::string& request : service_->requests()) {
            // Later matches overwrite earlier ones; with no match the text stays empty, so a
            // search in it fails the test.
            if (request.find("<snp:" + operation + " ") != std::string::npos) last = request;
        }
        return last;
    }

    // Logs on and waits for the result message.
    posted_message log_on(CServerSession& session) {
        session.StartLogon(L"anchor", L"0123456789abcdef0123456789abcdef", window_.id());
        auto message = window_.wait(kPatience);
        // The message can arrive just before the worker ends. Joining here means the caller reads
        // the session's fields with no worker running.
        session.JoinWorker();
        EXPECT_TRUE(message.has_value());
        // With no message the expectation has already failed, and the default message lets the
        // test go on to its own checks.
        return message.value_or(posted_message{});
    }
    posted_message query_list(CServerSession& session) {
        // Works like log_on: the answer comes as a window message, and the worker is joined before
        // the list is looked at.
        session.QueryActivityList(L"anchor", window_.id());
        auto message = window_.wait(kPatience);
        session.JoinWorker();
        EXPECT_TRUE(message.has_value());
        return message.value_or(posted_message{});
    }

    static Json::Value logon_reply(const std::string& portrait) {
        Json::Value reply;
        reply["code"] = 0;
        reply["msg"] = "ok";
        // Sent as a string, and larger than 32 bits can hold, so a narrowing on the way would show
        // in MaxStorage().
        reply["maxStorage"] = "5000000000";
        reply["duration"] = 7200;
        reply["portrait"] = portrait;
        return reply;
    }
    static Json::Value activities() {
        Json::Value list;
        list["activities"][0]["id"] = 7;
        list["activities"][0]["title"] = "晚会";
        list["activities"][0]["cloudRecord"] = 1;
        // The second activity leaves out cloudRecord, which has to read as 0.
        list["activities"][1]["id"] = 8;
        list["activities"][1]["title"] = "plain";
        return list;
    }
    // can_record is the service's consent to cloud recording. The text under message is what the
    // session reports when that consent is missing and the activity wanted it.
    static Json::Value prepared(int can_record) {
        Json::Value reply;
        reply["succeed"] = true;
        reply["protocol"] = "rtmp";
        reply["server"] = "push.example";
        reply["port"] = 1937;
        reply["tube"] = 77;
        reply["rtmpURL"] = "rtmp://push.example:1937/live/77";
        reply["canRecord"] = can_record;
        reply["storageUsed"] = 0;
        reply["message"] = "cloud recording is not offered";
        return reply;
    }
    // A type 0 session logged on with the two activities listed.
    std::unique_ptr<CServerSession> listed_session() {
        auto session = service_session();
        answer("Logon", logon_reply(""));
        // The empty object names no version, so a later query still has one to fetch.
        answer("Version", Json::Value(Json::objectValue));
        answer("ActivityList", activities());
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void.
        EXPECT_EQ(log_on(*session).wparam, 1);
        EXPECT_EQ(query_list(*session), (posted_message{WM_ACTIVITY_LIST, kActivityListReady, 0}));
        return session;
    }

    static inline std::unique_ptr<zorv::testing::stand_in_service> service_;
    Json::Value operations_;
    platform::window::target window_;
    temp_folder folder_;
};

TEST_F(ServerSession, LogonResultsPostTheirMessageAndText) {
    struct row {
        Json::Value spec;
        intptr_t result;
        const wchar_t* message;
    };
    // Builds a complete reply in which only the code differs, so the code alone decides the row.
    auto code = [](int c) {
        Json::Value reply = logon_reply("");
        reply["code"] = c;
        Json::Value spec;
        spec["result"] = json_text(reply);
        return spec;
    };
    Json::Value fault;
    fault["mode"] = "fault";
    Json::Value not_json;
    not_json["result"] = "not json";
    // All rows run on one session, so their order matters: the -3 row follows a success and would
    // show that success's text if the session did not set its own. Codes without a text of their
    // own, -9, -3 and 12, share the general one, while a failed call and an unreadable reply each
    // have theirs.
    const row rows[] = {
        {code(0), 1, L"登录成功"},
        {code(-1), 0, L"登录失败，账号不存在"},
        {code(-2), 0, L"登录失败，账号和密码不匹配"},
        {code(-9), 0, L"登录失败，发生异常"},
        {code(0), 1, L"登录成功"},
        {code(-3), 0, L"登录失败，发生异常"},  // never the last success's text
        {code(12), 0, L"登录失败，发生异常"},
        {fault, 0, L"登录失败，服务器通信失败"},
        {not_json, 0, L"登录失败，数据解析失败"},
    };
    auto session = service_session();
    for (const row& r : rows) {
        answer_with("Logon", r.spec);
        EXPECT_EQ(log_on(*session), (posted_message{WM_LOGON_RESULT, r.result, 0})) << json_text(r.spec);
        EXPECT_EQ(session->LastMessage(), r.message) << json_text(r.spec);
        // log_on has taken one message and joined the worker, so anything still pending would be a
        // second post.
        EXPECT_EQ(window_.pending(), 0u) << "one message per logon";
    }
    EXPECT_EQ(service_->log(), "");
}

TEST_F(ServerSession, ALogonKeepsTheAccountAndItsLimits) {
    auto session = service_session();
    answer("Logon", logon_reply(""));
    ASSERT_EQ(log_on(*session).wparam, 1);
    EXPECT_EQ(session->Account(), L"anchor");
    EXPECT_EQ(session->MaxStorage(), 5000000000);
    EXPECT_EQ(session->DurationLimit(), 7200);
    EXPECT_NE(last_request_of("Logon").find("<password>0123456789abcdef0123456789abcdef</password>"),
              std::string::npos);

    // The failed reply carries only a code. The limits fall back to -1, while the account of the
    // earlier logon stays.
    answer_with("Logon", [] {
        Json::Value spec;
        spec["result"] = "{\"code\":-2}";
        return spec;
    }());
    ASSERT_EQ(log_on(*session).wparam, 0);
    EXPECT_EQ(session->Account(), L"anchor") << "the last successful logon's account";
    EXPECT_EQ(session->MaxStorage(), -1);
    EXPECT_EQ(session->DurationLimit(), -1);
}

TEST_F(ServerSession, TheLogonResultIsPostedOnlyOnceThePortraitIsInPlace) {
    const std::string picture = kPngSignature + std::string(5000, 'q');
    // The 400 ms pause holds the download back long enough for a message posted too early to be
    // noticed.
    scripted_http_server portraits(scripted_http_server::response(200, picture), std::chrono::milliseconds(400));
    auto session = service_session();
    answer("Logon", logon_reply(portraits.url("/portrait/anchor.png")));
    EXPECT_EQ(log_on(*session), (posted_message{WM_LOGON_RESULT, 1, 0}));
    // Read as the message arrives: a post before the download ended finds no file yet.
    EXPECT_EQ(file_text(folder_.file("cache/portrait.png")), picture);
    EXPECT_EQ(session->PortraitAddress(), wide(portraits.url("/portrait/anchor.png")));
    // Exactly one request line: the portrait is fetched once, with the path from the reply.
    EXPECT_EQ(portraits.request_lines(), std::vector<std::string>{"GET /portrait/anchor.png HTTP/1.1"});
}

TEST_F(ServerSession, AFailedPortraitKeepsTheOldFileAndTheLogonSucceeds) {
    const std::string old = kPngSignature + "old";
    // The folder is made here because the old picture must be in place before the first logon.
    mkdir(folder_.file("cache").c_str(), 0700);
    ASSERT_TRUE(zorv::testing::write_file(folder_.file("cache/portrait.png"), std::vector<uint8_t>(old.begin(), old.end())));
    zorv::testing::reserved_loopback_port closed;
    scripted_http_server not_png(scripted_http_server::response(200, "<html>no</html>"));
    // The body starts with a valid signature, so only the 404 status can cause the refusal. The
    // server above it is the reverse case, a 200 whose body is no PNG.
    scripted_http_server missing(scripted_http_server::response(404, kPngSignature));
    auto session = service_session();
    // The portrait is an extra: whatever goes wrong with it, the logon still posts 1 with the
    // success text, and the file keeps its old bytes.
    for (const std::string& portrait : {"http://127.0.0.1:" + std::to_string(closed.number()) + "/p.png",
                                        not_png.url("/p.png"), missing.url("/p.png"),
                                        "file://" + folder_.file("cache/portrait.png")}) {
        answer("Logon", logon_reply(portrait));
        EXPECT_EQ(log_on(*session), (posted_message{WM_LOGON_RESULT, 1, 0})) << portrait;
        EXPECT_EQ(file_text(folder_.file("cache/portrait.png")), old) << portrait;
        EXPECT_EQ(session->LastMessage(), L"登录成功");
    }
}

TEST_F(ServerSession, AFailedLogonFetchesNoPortrait) {
    scripted_http_server portraits(scripted_http_server::response(200, kPngSignature));
    auto session = service_session();
    // The reply does carry a working portrait address, so it is the code of -1 that keeps it from
    // being stored or fetched.
    Json::Value reply = logon_reply(portraits.url("/p.png"));
    reply["code"] = -1;
    answer("Logon", reply);
    EXPECT_EQ(log_on(*session).wparam, 0);
    EXPECT_EQ(session->PortraitAddress(), L"");
    EXPECT_TRUE(portraits.request_lines().empty());
}

TEST_F(ServerSession, TheListIsCopiedAndPosted) {
    auto session = listed_session();
    // The call returns an optional: a list after a successful query, and nothing after a failed
    // one, as the next test shows.
    const auto list = session->Activities();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, 7);
    EXPECT_EQ((*list)[0].cloudRecord, 1);
    EXPECT_EQ((*list)[0].title, L"晚会");
    EXPECT_EQ((*list)[1].id, 8);
    EXPECT_EQ((*list)[1].cloudRecord, 0);
    // The account from the logon goes out as the user id.
    EXPECT_NE(last_request_of("ActivityList").find("<userId>anchor</userId>"), std::string::npos);
}

TEST_F(ServerSession, AFailedListPostsTheFailureWithTheClientsMessage) {
    auto session = listed_session();
    answer_with("ActivityList", [] {
        Json::Value spec;
        spec["mode"] = "fault";
        return spec;
    }());
    EXPECT_EQ(query_list(*session), (posted_message{WM_ACTIVITY_LIST, kActivityListFailed, 0}));
    EXPECT_EQ(session->LastMessage(), L"调用web service接口发生异常");
    // The list from the earlier query is dropped rather than shown as current.
    EXPECT_FALSE(session->Activities().has_value());
}

TEST_F(ServerSession, TheVersionIsFetchedOncePerAppliedAddress) {
    auto session = listed_session();
    answer("Version", [] {
        Json::Value v;
        v["version"] = "vxr-2";
        return v;
    }());
    // Taken after listed_session, whose logon and query may have asked already, so only the
    // queries below count.
    const int before = calls_of("Version");
    query_list(*session);
    EXPECT_EQ(session->GetServerVersion(), L"VXR-2");
    query_list(*session);
    // Two queries, one request: the first keeps VXR-2, in capitals whatever the service sends, and
    // the second finds it there. Applying an address forgets it, even when it is the same address,
    // so the third query asks again.
    EXPECT_EQ(calls_of("Version"), before + 1);
    session->ApplyServerURL(wide(service_->base_url()));
    query_list(*session);
    EXPECT_EQ(calls_of("Version"), before + 2);
}

TEST_F(ServerSession, AnotherServiceOffersNoList) {
    auto session = other_service_session();
    const int before = calls_of("ActivityList");
    // The refusal is decided in the session without a request, yet it is posted like any other
    // result, so a waiting window still gets its answer.
    EXPECT_EQ(query_list(*session), (posted_message{WM_ACTIVITY_LIST, kActivityListNotOffered, 0}));
    EXPECT_EQ(session->LastMessage(), L"目前的服务器类型不支持此接口");
    EXPECT_EQ(calls_of("ActivityList"), before);
}

TEST_F(ServerSession, PrepareOnTheServiceTakesTheTargetAndACopyOfTheActivity) {
    auto session = listed_session();
    answer("Prepare2", prepared(1));
    EXPECT_EQ(session->Prepare(7), 1);
    // The name rtmp becomes protocol 2; RTSP becomes 1 in the other service's test below.
    EXPECT_EQ(session->Protocol(), 2);
    EXPECT_EQ(session->Host(), L"push.example");
    EXPECT_EQ(session->Port(), 1937);
    EXPECT_EQ(session->Tube(), 77);
    EXPECT_TRUE(session->MayRecord());
    EXPECT_EQ(session->RtmpAddress(), L"rtmp://push.example:1937/live/77");
    // The cloudRecord of 1 comes from activity 7 in the list, not from the caller, who passes only
    // the id.
    EXPECT_NE(last_request_of("Prepare2").find("<activityId>7</activityId><userId>anchor</userId><cloudRecord>1"),
              std::string::npos);

    // The next query frees the client's list; the chosen activity is the session's own copy.
    answer_with("ActivityList", [] {
        Json::Value spec;
        spec["mode"] = "fault";
        return spec;
    }());
    // This query fails and empties the list, so a choice that merely pointed into it would not
    // survive to the checks below.
    query_list(*session);
    ASSERT_TRUE(session->ChosenActivity().has_value());
    EXPECT_EQ(session->ChosenActivity()->id, 7);
    EXPECT_EQ(session->ChosenActivity()->title, L"晚会");
}

TEST_F(ServerSession, PrepareOnTheServiceFailures) {
    auto session = listed_session();
    answer("Prepare2", prepared(0));
    // Prepare has three results: 1 for ready, 0 for failed and -1 for a target received but cloud
    // recording refused. With -1 the host and address from the reply are kept, as the next lines
    // check.
    EXPECT_EQ(session->Prepare(7), -1) << "the activity asks for cloud recording, the service refuses";
    EXPECT_EQ(session->LastMessage(), L"cloud recording is not offered");
    EXPECT_EQ(session->Host(), L"push.example");
    EXPECT_EQ(session->RtmpAddress(), L"rtmp://push.example:1937/live/77");

    // The service gives the same refusing answer, but activity 8 has cloudRecord 0, so the refusal
    // does not matter and the result is 1.
    EXPECT_EQ(session->Prepare(8), 1) << "no cloud recording asked for";

    const int before = calls_of("Prepare2");
    // The id is looked up in the listed activities first, so an unknown one fails without a
    // request.
    EXPECT_EQ(session->Prepare(99), 0) << "not in the list";
    EXPECT_EQ(calls_of("Prepare2"), before);
    EXPECT_EQ(session->RtmpAddress(), L"") << "a prepare clears the last address";

    Json::Value refused;
    refused["succeed"] = false;
    // A failed prepare takes its text from msg, whereas the refused recording above takes it from
    // message.
    refused["msg"] = "activity closed";
    answer("Prepare2", refused);
    EXPECT_EQ(session->Prepare(7), 0);
    EXPECT_EQ(session->LastMessage(), L"activity closed");
    EXPECT_EQ(session->RtmpAddress(), L"");
}

TEST_F(ServerSession, PrepareOnAnotherServiceKeepsOneLiveRecordAndNoRtmpAddress) {
    auto session = other_service_session();
    // Leaves a push address behind on purpose: the apply and prepare that follow must not let it
    // show up in RtmpAddress().
    session->SetServerURL(L"rtmp://old.example/live/5");
    session->ApplyServerURL(wide(service_->base_url()));
    Json::Value reply;
    reply["succeed"] = true;
    reply["protocol"] = "RTSP";
    reply["server"] = "upload.example";
    reply["port"] = 5544;
    reply["tube"] = 9;
    reply["liveId"] = 31;
    reply["title"] = "直播";
    // Another service is asked through Prepare, not Prepare2, and answers with a live record of
    // its own instead of using a listed activity.
    answer("Prepare", reply);
    EXPECT_EQ(session->Prepare(1), 1);
    EXPECT_EQ(session->Protocol(), 1);
    EXPECT_EQ(session->Host(), L"upload.example");
    EXPECT_EQ(session->Port(), 5544);
    EXPECT_EQ(session->Tube(), 9);
    EXPECT_EQ(session->RtmpAddress(), L"");
    ASSERT_TRUE(session->LiveRecord().has_value());
    EXPECT_EQ(session->LiveRecord()->liveId, 31);
    EXPECT_EQ(session->LiveRecord()->title, L"直播");

    reply["liveId"] = 32;
    reply["title"] = "second";
    answer("Prepare", reply);
    // With no list to check against, the id is passed on as it is, -1 included. The new reply
    // replaces the first live record, so 32 is what remains.
    EXPECT_EQ(session->Prepare(-1), 1);
    EXPECT_NE(last_request_of("Prepare").find("<activityId>-1</activityId>"), std::string::npos);
    EXPECT_EQ(session->LiveRecord()->liveId, 32);

    Json::Value refused;
    refused["succeed"] = false;
    refused["msg"] = "no room";
    answer("Prepare", refused);
    EXPECT_EQ(session->Prepare(1), 0);
    EXPECT_EQ(session->LastMessage(), L"no room");
}

TEST_F(ServerSession, PrepareOnAPushAddressOrOfflineCallsNothing) {
    CServerSession session(L"http://live.brelvantix.example/");
    session.SetServerURL(L"rtmp://push.example/live/12");
    // Counts requests of every kind, so the check at the end covers prepare, start and stop
    // together.
    const size_t before = service_->requests().size();
    EXPECT_EQ(session.Prepare(1), 1);
    EXPECT_EQ(session.Protocol(), 2);
    EXPECT_EQ(session.RtmpAddress(), L"rtmp://push.example/live/12") << "the address is the target";
    session.StartLive();
    // With a push address there is no service to tell, so the session counts as announced without
    // a call.
    EXPECT_TRUE(session.Announced());

    // An empty address means offline: prepare succeeds with protocol 0, and starting and stopping
    // only touch the flag.
    session.SetServerURL(L"");
    EXPECT_EQ(session.Prepare(1), 1);
    EXPECT_EQ(session.Protocol(), 0);
    EXPECT_FALSE(session.Announced()) << "a prepare clears the flag";
    session.StartLive();
    session.StopLive();
    EXPECT_TRUE(session.Announced());
    EXPECT_EQ(service_->requests().size(), before);
}

TEST_F(ServerSession, AFailedAnnouncementIsRepeatedUntilItWorks) {
    auto session = listed_session();
    answer("Prepare2", prepared(1));
    ASSERT_EQ(session->Prepare(7), 1);
    const int before = calls_of("StartLive2");
    answer_with("StartLive2", [] {
        Json::Value spec;
        spec["mode"] = "fault";
        return spec;
    }());
    // A fault leaves the flag false, and this is what lets the next StartLive try again. Two
    // faults and one success make the three requests counted below.
    session->StartLive();
    EXPECT_FALSE(session->Announced());
    session->StartLive();
    EXPECT_FALSE(session->Announced());
    answer("StartLive2", Json::Value("ok"));
    session->StartLive();
    EXPECT_TRUE(session->Announced());
    EXPECT_EQ(calls_of("StartLive2"), before + 3);
    EXPECT_NE(last_request_of("StartLive2").find("<activityId>7</activityId><cloudRecord>1</cloudRecord>"),
              std::string::npos);

    session->StopLive();
    EXPECT_NE(last_request_of("StopLive").find("<activityId>7</activityId>"), std::string::npos);
}

TEST_F(ServerSession, AnotherServiceAnnouncesOnce) {
    auto session = other_service_session();
    // Without a prepare there is no live record, so the flag is set straight away.
    session->StartLive();
    EXPECT_TRUE(session->Announced()) << "no live record: nothing to announce";
    // canRecord is 0 in this reply, but on another service that does not turn the prepare into a
    // -1.
    Json::Value reply = prepared(0);
    reply["liveId"] = 40;
    answer("Prepare", reply);
    ASSERT_EQ(session->Prepare(1), 1);
    answer_with("StartLive", [] {
        Json::Value spec;
        spec["mode"] = "fault";
        return spec;
    }());
    const int before = calls_of("StartLive");
    session->StartLive();
    // Unlike on the service's own server, the flag is set even though the call failed, so the
    // announcement is not repeated.
    EXPECT_TRUE(session->Announced());
    EXPECT_EQ(calls_of("StartLive"), before + 1);
    session->StopLive();
    // The stop names the live record's id, 40, and not the 1 that was passed to Prepare.
    EXPECT_NE(last_request_of("StopLive").find("<activityId>40</activityId>"), std::string::npos);
}

TEST_F(ServerSession, DestructionWaitsForARunningWorker) {
    Json::Value slow;
    slow["result"] = json_text(logon_reply(""));
    slow["delay_ms"] = 600;
    auto session = service_session();
    answer_with("Logon", slow);
    session->StartLogon(L"anchor", L"digest", window_.id());
    // The reset comes while the reply is still held back for 600 ms, so the destructor has to wait
    // for the worker.
    session.reset();
    // take() rather than wait(): the message must already be there when the destructor returns.
    EXPECT_EQ(window_.take(), (posted_message{WM_LOGON_RESULT, 1, 0})) << "the worker had ended";
}

TEST_F(ServerSession, ANewWorkerFirstWaitsForTheLastOne) {
    Json::Value slow;
    slow["result"] = json_text(logon_reply(""));
    slow["delay_ms"] = 400;
    auto session = service_session();
    answer_with("Logon", slow);
    answer("ActivityList", activities());
    session->StartLogon(L"anchor", L"digest", window_.id());
    // Called while the logon is still waiting out its 400 ms. The order of the two messages shows
    // that the second worker started only after the first had ended.
    session->QueryActivityList(L"anchor", window_.id());
    session->JoinWorker();
    EXPECT_EQ(window_.take_all(), (std::vector<posted_message>{{WM_LOGON_RESULT, 1, 0},
                                                                {WM_ACTIVITY_LIST, kActivityListReady, 0}}));
}

TEST_F(ServerSession, AResultForAClosedWindowIsDropped) {
    auto session = service_session();
    answer("Logon", logon_reply(""));
    platform::window::handle gone;
    {
        platform::window::target closed;
        // Keeps the id of a window that is gone once the block ends, so the post has no receiver.
        gone = closed.id();
    }
    session->StartLogon(L"anchor", L"digest", gone);
    session->JoinWorker();
    // The account shows that the worker ran to the end and only the message was lost; the
    // fixture's own window must not receive it instead.
    EXPECT_EQ(session->Account(), L"anchor");
    EXPECT_EQ(window_.pending(), 0u);
}

}  // namespace
