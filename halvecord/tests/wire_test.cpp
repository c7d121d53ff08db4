// What goes over the wire, at the stand-in live service, and what each kind of answer gives.
#include "service_fixture.h"

#include "halvecord/service_proxy.h"
#include "halvecord/web_service_state.h"
#include "halvecord/status.h"
#include "platform/text/wide_text.h"
#include "tests/support/peer_programs.h"

#include <json/reader.h>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

namespace halvecord::testing {
namespace {

// Spelled out here and not taken from the envelope writer, so that a change in the writer shows up
// as a difference.
const std::string envelope_start =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<soap:Body soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

// The parameters are inserted as they are, so the tables below give them already escaped.
std::string expected_envelope(const std::string& operation, const std::string& parameters) {
    return envelope_start + "<snp:" + operation + " xmlns:snp=\"http://service.brelvantix.example/\">" + parameters +
           "</snp:" + operation + "></soap:Body></soap:Envelope>";
}

// Header order, spelling and line ends are all part of the comparison. Content-Length counts the
// bytes of the escaped envelope, not the characters the caller passed.
std::string expected_request(const std::string& host, const std::string& envelope) {
    return "POST /services/BrelvantixService?wsdl HTTP/1.1\r\n"
           "Content-Length: " + std::to_string(envelope.size()) + "\r\n"
           "Content-Type: text/xml; charset=utf-8\r\n"
           "SOAPAction: \"\"\r\n"
           "Accept: text/xml\r\n"
           "Host: " + host + "\r\n"
           "User-Agent: Microsoft-ATL-Native/11.00\r\n"
           "\r\n" + envelope;
}

// One exported call and the parameter XML it must put on the wire. The call's return value is
// dropped, because this test looks at the request alone.
struct wire_case {
    const char* operation;
    std::function<void()> call;
    std::string parameters;
};

class Wire : public service_test {};

TEST_F(Wire, EveryOperationSendsItsHeadAndEnvelopeExactly) {
    // The cloudRecord rows show that only the low byte of the flag counts: 0x101 has low byte 1
    // and sends 1, while 0x100 has low byte 0 and sends 0. The lowest 32-bit integer is written as
    // a subtraction because 2147483648 does not fit an int literal.
    const std::vector<wire_case> cases = {
        {"Logon", [] { HC_Logon(L"a&b<c>", L"", nullptr, nullptr); },
         "<userId>a&amp;b&lt;c&gt;</userId><password></password>"},
        {"Version", [] { const taken_string version(HC_GetServerVersion()); }, ""},
        {"ActivityList", [] { HC_GetActivityList(L"用户"); }, "<userId>&#x7528;&#x6237;</userId>"},
        {"Prepare", [] { HC_Prepare(-5); }, "<activityId>-5</activityId>"},
        {"Prepare2", [] { HC_Prepare2(42, L"acc", 0x101); },
         "<activityId>42</activityId><userId>acc</userId><cloudRecord>1</cloudRecord>"},
        {"StartLive", [] { HC_StartLive(7); }, "<activityId>7</activityId>"},
        {"StartLive2", [] { HC_StartLive2(7, 0x100); }, "<activityId>7</activityId><cloudRecord>0</cloudRecord>"},
        {"StopLive", [] { HC_StopLive(2147483647); }, "<activityId>2147483647</activityId>"},
        {"SetLiveInfo", [] { HC_SorvathSetLiveInfo(-2147483647 - 1, L"<t>", L"\"q'", L"d\U0001F600\t"); },
         "<activityId>-2147483648</activityId><title>&lt;t&gt;</title><author>\"q'</author>"
         "<desc>d&#x01F600;&#x0009;</desc>"},
    };
    zorv::testing::temp_folder scratch;
    for (const wire_case& c : cases) {
        SCOPED_TRACE(c.operation);
        const size_t before = service().requests().size();
        c.call();
        const auto requests = service().requests();
        // Must stop the test on failure: with no new request, back() would give an older one or
        // read an empty list.
        ASSERT_EQ(requests.size(), before + 1);
        const std::string envelope = expected_envelope(c.operation, c.parameters);
        EXPECT_EQ(requests.back(), expected_request("127.0.0.1", envelope));
        // The envelope is well-formed XML for an outside reader too.
        const std::string file = scratch.file(std::string(c.operation) + ".xml");
        // Skips the four characters of the blank line that ends the head, so the file holds the
        // body as it was received and not the expected string.
        std::ofstream(file, std::ios::binary) << requests.back().substr(requests.back().find("\r\n\r\n") + 4);
        std::string output, errors;
        EXPECT_EQ(zorv::testing::run_program({"xmllint", "--noout", file}, &output, &errors), 0) << errors;
    }
    EXPECT_EQ(service().log(), "");  // the stand-in found every request as the wire format gives it
}

TEST_F(Wire, AnotherPortStillSendsTheBareHost) {
    // Port 8080 when it is free, as the service is usually reached; the suite's own port otherwise.
    std::unique_ptr<zorv::testing::stand_in_service> on_8080;
    if (!zorv::testing::listening_on(8080)) {
        on_8080 = std::make_unique<zorv::testing::stand_in_service>(8080);
    }
    // Starting on 8080 can still fail after the check, for instance if another process takes the
    // port in between, so the suite's own service serves as fallback.
    zorv::testing::stand_in_service& peer = (on_8080 && on_8080->ready()) ? *on_8080 : service();
    // The chosen peer may be the new one, so it needs its own scenario and the client has to be
    // pointed at it before the call.
    peer.set_scenario(Json::Value(Json::objectValue), service_namespace);
    HC_InitWebService(widen_ascii(peer.base_url()).c_str());
    HC_StopLive(1);
    const auto requests = peer.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
    // The line above finds the bare host, and this one rules out a Host value with the port
    // appended anywhere in the request.
    EXPECT_EQ(requests.back().find("Host: 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(peer.log(), "");
}

struct answer_case {
    const char* name;
    Json::Value spec;
    int32_t status;  // of HC_StartLive
    const char* version;  // HC_GetServerVersion for the same answer
};

Json::Value spec_of(const char* text) {
    Json::Value spec;
    std::string errors;
    // The reader is created by a temporary builder and owned by the unique_ptr, which frees it at
    // the end of the statement, after parse has filled spec.
    std::unique_ptr<Json::CharReader>(Json::CharReaderBuilder().newCharReader())
        ->parse(text, text + std::strlen(text), &spec, &errors);
    return spec;
}

TEST_F(Wire, EachKindOfAnswerGivesItsOutcome) {
    const char* result = R"("result": "{\"version\": \"v1.2b\"}")";
    // The rest is placed before the closing brace and must bring its own leading comma; an empty
    // rest gives an object with the result alone.
    auto with_result = [&](const std::string& rest) { return spec_of(("{" + std::string(result) + rest + "}").c_str()); };
    // A nil or absent result is still a successful call: the status is 0 and the version is empty.
    // HTTP 202 counts as a failure although it is a 2xx status, while an interim 100 and a
    // redirect back to the same service still lead to the result. The oversized answer of 1100000
    // bytes is refused.
    const std::vector<answer_case> cases = {
        {"length", with_result(""), 0, "V1.2B"},
        {"chunked", with_result(R"(, "framing": "chunked")"), 0, "V1.2B"},
        {"close", with_result(R"(, "framing": "close")"), 0, "V1.2B"},
        {"100 then 200", with_result(R"(, "mode": "continue")"), 0, "V1.2B"},
        {"redirect to itself", with_result(R"(, "mode": "redirect_self")"), 0, "V1.2B"},
        {"optional header entry", with_result(R"(, "xml": "optional_header")"), 0, "V1.2B"},
        {"fault", spec_of(R"({"mode": "fault"})"), e_fail, ""},
        {"404", spec_of(R"({"mode": "status", "status": 404})"), e_fail, ""},
        {"401", spec_of(R"({"mode": "status", "status": 401})"), e_fail, ""},
        {"202", spec_of(R"({"mode": "status", "status": 202})"), e_fail, ""},
        {"nil result", spec_of(R"({"mode": "nil"})"), 0, ""},
        {"absent result", spec_of(R"({"mode": "absent"})"), 0, ""},
        {"wrong root", with_result(R"(, "xml": "wrong_root")"), e_fail, ""},
        {"wrong namespace", with_result(R"(, "xml": "wrong_namespace")"), e_fail, ""},
        {"unexpected child", with_result(R"(, "xml": "unexpected_child")"), e_fail, ""},
        {"repeated result", with_result(R"(, "xml": "repeated_result")"), e_fail, ""},
        {"href", with_result(R"(, "xml": "href")"), e_fail, ""},
        {"mustUnderstand", with_result(R"(, "xml": "must_understand")"), e_fail, ""},
        {"DOCTYPE", with_result(R"(, "xml": "doctype")"), e_fail, ""},
        {"cut short", with_result(R"(, "xml": "cut_short")"), e_fail, ""},
        {"deep nesting", with_result(R"(, "xml": "deep")"), e_fail, ""},
        {"empty body", with_result(R"(, "xml": "empty_body")"), e_fail, ""},
        {"oversized", spec_of(R"({"mode": "oversize", "size": 1100000})"), e_fail, ""},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value operations(Json::objectValue);
        // The same answer is set for both operations in one scenario, so the status and the
        // version below come from equal replies.
        operations["StartLive"] = c.spec;
        operations["Version"] = c.spec;
        set_operations(operations);
        EXPECT_EQ(HC_StartLive(3), c.status);
        // The expected text is in upper case because the export raises the version's letters,
        // turning v1.2b into V1.2B.
        EXPECT_EQ(taken_string(HC_GetServerVersion()).text(), platform::widen(c.version));
    }
    EXPECT_EQ(service().log(), "");
}

TEST_F(Wire, RedirectElsewhereIsRefusedAndTheOtherHostSeesNothing) {
    // A second service with its own address plays the foreign host, and its request list shows
    // whether the client followed the redirect.
    zorv::testing::stand_in_service elsewhere;
    ASSERT_TRUE(elsewhere.ready());
    elsewhere.set_scenario(Json::Value(Json::objectValue), service_namespace);
    Json::Value spec;
    spec["mode"] = "redirect_elsewhere";
    // The location has the usual service path, so the refusal cannot come from an odd path; what
    // differs from the configured endpoint is the server's address.
    spec["location"] = elsewhere.base_url() + "services/BrelvantixService?wsdl";
    answer_with("Logon", spec);
    EXPECT_EQ(HC_Logon(L"account", L"digest", nullptr, nullptr), HC_LOGON_SOAP_FAILED);
    // The status alone would not prove this: a client that resent the logon to the other host and
    // then failed would already have given the account and digest away.
    EXPECT_TRUE(elsewhere.requests().empty());
}

// Shortens the shared call limits for the length of a test and puts the old values back
// afterwards, so later tests run with the usual ones.
class WireLimits : public service_test {
protected:
    void SetUp() override {
        service_test::SetUp();
        saved_ = call_limits();
        call_limits().idle_ms = 1000;
        call_limits().total_ms = 2500;
    }
    void TearDown() override { call_limits() = saved_; }
    platform::http::limits saved_;
};

TEST_F(WireLimits, SilenceAndATrickleFailWithinTheBound) {
    // Two ways to stall: silence runs into the idle limit, while a trickle of bytes can keep
    // renewing that one, which is why a total limit is needed as well.
    for (const char* mode : {"silence", "trickle"}) {
        SCOPED_TRACE(mode);
        Json::Value spec;
        spec["mode"] = mode;
        spec["hold_ms"] = 10000;
        answer_with("StartLive", spec);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_LT(HC_StartLive(1), 0);
        // Four seconds lie between the 2.5 second total limit and the 10 seconds the server would
        // hold on, so passing means the client gave up by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    }
}

TEST_F(Wire, AnEndpointTooLongToEscapeFailsAndNothingIsSent) {
    const size_t before = service().requests().size();
    // Every blank escapes to three characters: the address passes the URL length limit.
    HC_InitWebService((widen_ascii(service().base_url()) + std::wstring(700, L' ')).c_str());
    EXPECT_EQ(HC_Logon(L"account", L"digest", nullptr, nullptr), HC_LOGON_SOAP_FAILED);
    // The address is refused before a connection is used, so the account and digest never leave
    // the client.
    EXPECT_EQ(service().requests().size(), before);
}

TEST_F(Wire, TheProxyRefusesANullResultPointerAndMakesItsOwnReader) {
    const size_t before = service().requests().size();
    // Passing null for the reader makes the proxy create its own, and the successful call further
    // down shows that this one works.
    CBrelvantixServiceServiceT proxy(nullptr);
    ASSERT_TRUE(proxy.SetUrl(widen_ascii(service().base_url()) + L"services/BrelvantixService?wsdl"));
    // The pointer is checked before anything is sent, as the unchanged request count in the next
    // line confirms.
    EXPECT_EQ(proxy.Version(nullptr), e_pointer);
    EXPECT_EQ(service().requests().size(), before);
    answer("Version", "{\"version\":\"x\"}");
    BSTR result = nullptr;
    EXPECT_EQ(proxy.Version(&result), s_ok);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::wstring(result), L"{\"version\":\"x\"}");
    // The string belongs to the caller, who must release it with SysFreeString. The variable keeps
    // the old address afterwards.
    SysFreeString(result);
    // A refused address does not leave the earlier one in force: the call that follows fails and
    // does not go to the old endpoint.
    EXPECT_FALSE(proxy.SetUrl(L"/services/BrelvantixService?wsdl"));
    EXPECT_EQ(proxy.Version(&result), e_fail);
    // On failure the proxy overwrites the output with null. The variable came in holding an
    // already freed string, so the proxy must neither read nor free what it finds there.
    EXPECT_EQ(result, nullptr);
}

TEST_F(Wire, TheStandInServesPlainGetsFromItsFiles) {
    std::filesystem::create_directories(service().folder() + "/files");
    // Binary mode and the CR LF in the content show that the bytes arrive unchanged. The temporary
    // stream closes here, before the file is requested.
    std::ofstream(service().folder() + "/files/portrait.png", std::ios::binary) << "\x89PNG\r\n";
    platform::http::request get;
    get.method = "GET";
    get.url = service().base_url() + "portrait.png";
    // The request supplies its own Host line, as this test talks to the HTTP layer directly and
    // not through the service proxy.
    get.head = {"Host: 127.0.0.1"};
    platform::http::response response;
    ASSERT_EQ(platform::http::exchange(get, {}, response), platform::http::outcome::ok);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "\x89PNG\r\n");
    get.url = service().base_url() + "missing.png";
    // The outcome tells whether the exchange completed and the status tells what the server said,
    // so a 404 is still an ok outcome.
    ASSERT_EQ(platform::http::exchange(get, {}, response), platform::http::outcome::ok);
    EXPECT_EQ(response.status, 404);
}

TEST_F(Wire, NoOutcomeOfALogonShowsItsDigest) {
    const std::wstring digest = L"e10adc3949ba59abbe56e057f20f883e";
    // Covers success, a refusal by the service, and failures at the SOAP, HTTP, JSON and XML
    // level, since each may word its message or log output differently.
    const std::vector<std::pair<const char*, Json::Value>> outcomes = {
        {"accepted", spec_of(R"({"result": "{\"code\": 0, \"maxStorage\": 5}"})")},
        {"refused", spec_of(R"({"result": "{\"code\": -2}"})")},
        {"fault", spec_of(R"({"mode": "fault"})")},
        {"500", spec_of(R"({"mode": "status", "status": 500})")},
        {"not JSON", spec_of(R"({"result": "not json"})")},
        {"malformed XML", spec_of(R"({"xml": "cut_short"})")},
    };
    for (const auto& [name, spec] : outcomes) {
        SCOPED_TRACE(name);
        answer_with("Logon", spec);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Capturing starts before the call, so anything it prints to either stream is caught.
        HC_Logon(L"account", digest.c_str(), nullptr, nullptr);
        const std::wstring message = error_message();
        // Both captures are ended in each round, because the framework allows one active capture
        // per stream and the next round starts new ones.
        const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(message.find(digest), std::wstring::npos);
        EXPECT_EQ(out.find(platform::narrow(digest)), std::string::npos) << out;
        // The digest did go out, in the envelope only.
        ASSERT_FALSE(service().requests().empty());
        // Keeps the two searches above meaningful: they would also pass if the digest had been
        // lost before the request was built.
        EXPECT_NE(service().requests().back().find(platform::narrow(digest)), std::string::npos);
    }
}

}  // namespace
}  // namespace halvecord::testing
