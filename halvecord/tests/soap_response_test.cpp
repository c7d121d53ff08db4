/*
 * Feeds SOAP replies to the response reader and checks both its verdict and the result text it
 * hands back. A helper wraps a fragment in a valid envelope, so most table rows differ from a good
 * reply in one respect; the rest spell out a broken envelope themselves. A reply can be accepted
 * and still carry no result, which shows as an empty optional and is distinct from an empty
 * string. The last tests press on nesting depth and on randomly mutated input.
 */
#include "halvecord/soap_response.h"

#include "mutation.h"

#include <gtest/gtest.h>

namespace halvecord {
namespace {

const std::string env = "http://schemas.xmlsoap.org/soap/envelope/";

// Both arguments are pasted in as raw XML, so a caller must escape text itself. The header goes
// ahead of the Body, where SOAP requires it.
std::string reply(const std::string& inner, const std::string& header = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope xmlns:e=\"" + env +
           "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" + header +
           "<e:Body><n:LogonResponse xmlns:n=\"urn:n\">" + inner + "</n:LogonResponse></e:Body></e:Envelope>";
}

struct response_case {
    const char* name;
    std::string body;
    bool ok;
    // Compared only when ok is true; for a refused reply the table makes no promise about what the
    // reader leaves here.
    std::optional<std::string> result;
};

TEST(SoapResponse, ReadsTheResultByTheEnvelopesRules) {
    // The DOCTYPE row drops the first 38 characters of the reply, exactly the XML declaration,
    // because a declaration may not follow a DOCTYPE. The row cut at 120 characters ends inside
    // the root tag's xsi namespace declaration.
    const std::vector<response_case> cases = {
        {"text", reply("<LogonReturn>{&quot;code&quot;:0} &#x4E2D;</LogonReturn>"), true, "{\"code\":0} 中"},
        {"prefixed result", reply("<n:LogonReturn xmlns:n=\"urn:x\">a</n:LogonReturn>"), true, "a"},
        {"empty result", reply("<LogonReturn/>"), true, ""},
        {"nil", reply("<LogonReturn xsi:nil=\"true\"/>"), true, std::nullopt},
        {"nil as 1", reply("<LogonReturn xsi:nil=\"1\">x</LogonReturn>"), true, std::nullopt},
        {"absent", reply(""), true, std::nullopt},
        {"white space between", reply(" <LogonReturn>a</LogonReturn> "), true, "a"},
        {"optional header", reply("<LogonReturn>a</LogonReturn>", "<e:Header><h xmlns=\"urn:h\">1</h></e:Header>"), true, "a"},
        {"mustUnderstand", reply("<LogonReturn>a</LogonReturn>",
                                 "<e:Header><h e:mustUnderstand=\"1\" xmlns=\"urn:h\"/></e:Header>"), false, std::nullopt},
        {"unexpected child", reply("<LogonReturn>a</LogonReturn><Other/>"), false, std::nullopt},
        {"result twice", reply("<LogonReturn>a</LogonReturn><LogonReturn>b</LogonReturn>"), false, std::nullopt},
        {"href", reply("<LogonReturn href=\"#id0\"/>"), false, std::nullopt},
        {"element inside the result", reply("<LogonReturn><b/></LogonReturn>"), false, std::nullopt},
        {"wrong root", "<Envelope><Body><r/></Body></Envelope>", false, std::nullopt},
        {"wrong namespace", "<e:Envelope xmlns:e=\"urn:other\"><e:Body><r/></e:Body></e:Envelope>", false, std::nullopt},
        {"header after body", "<e:Envelope xmlns:e=\"" + env + "\"><e:Body><r/></e:Body><e:Header/></e:Envelope>", false,
         std::nullopt},
        {"no wrapper", "<e:Envelope xmlns:e=\"" + env + "\"><e:Body/></e:Envelope>", false, std::nullopt},
        {"two wrappers", "<e:Envelope xmlns:e=\"" + env + "\"><e:Body><a/><b/></e:Body></e:Envelope>", false, std::nullopt},
        {"DOCTYPE", "<!DOCTYPE e:Envelope [<!ENTITY x \"xx\">]>" + reply("<LogonReturn>&x;</LogonReturn>").substr(38),
         false, std::nullopt},
        {"cut short", reply("<LogonReturn>a</LogonReturn>").substr(0, 120), false, std::nullopt},
        {"empty", "", false, std::nullopt},
    };
    for (const response_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a value no row expects, so a reader that accepts a nil or absent result
        // without clearing the output fails the comparison.
        std::optional<std::string> result = "unset";
        EXPECT_EQ(read_soap_response(c.body, "LogonReturn", result), c.ok);
        if (c.ok) {
            EXPECT_EQ(result, c.result);
        }
    }
}

TEST(SoapResponse, AnOperationWithoutResultTakesNoChild) {
    std::optional<std::string> result;
    // A null result name means the operation returns nothing: the empty wrapper passes, and in the
    // next line even a plausibly named child is refused.
    EXPECT_TRUE(read_soap_response(reply(""), nullptr, result));
    EXPECT_FALSE(read_soap_response(reply("<StopLiveReturn/>"), nullptr, result));
}

TEST(SoapResponse, DeepNestingIsRefused) {
    // The opening and closing tags balance, so the text is well-formed XML and the refusal cannot
    // be put down to a syntax error.
    std::string body = "<e:Envelope xmlns:e=\"" + env + "\"><e:Body>";
    for (int i = 0; i < 10000; ++i) body += "<a>";
    for (int i = 0; i < 10000; ++i) body += "</a>";
    body += "</e:Body></e:Envelope>";
    std::optional<std::string> result;
    EXPECT_FALSE(read_soap_response(body, "LogonReturn", result));
}

// Robustness: mutated replies never crash the reader (run under ASan and UBSan in the sanitizer build).
TEST(SoapResponseMutation, MutatedRepliesAreReadOrRefused) {
    // The fixed seed makes the generator give the same numbers on each run, which helps to repeat
    // a failure.
    std::mt19937 random(42);
    // The seed reply holds a type attribute, entity and character references and a header entry
    // with mustUnderstand 0, so mutations start close to those branches of the reader.
    const std::string seed = reply("<LogonReturn xsi:type=\"xsd:string\">{&quot;code&quot;:0,&quot;msg&quot;:&quot;"
                                   "&#x767B;&quot;}</LogonReturn>",
                                   "<e:Header><h xmlns=\"urn:h\" e:mustUnderstand=\"0\">1</h></e:Header>");
    int read = 0;
    for (int i = 0; i < 20000; ++i) {
        std::optional<std::string> result;
        read += read_soap_response(testing::mutate(seed, random), "LogonReturn", result) ? 1 : 0;
    }
    EXPECT_GT(read, 0);  // some mutations keep the reply valid
    // At least one mutation must be refused as well; a reader that accepted everything would fail
    // here.
    EXPECT_LT(read, 20000);
}

}  // namespace
}  // namespace halvecord
