/*
 * Checks the wide-string escaper and the SOAP envelope writer by comparing their output byte for
 * byte with expected strings. The escaping table feeds single values through a small wrapper, and
 * the envelope tests then put such values into whole messages. The last test also writes its
 * envelope to a temporary folder and has xmllint parse it, so well-formedness is judged by a
 * parser outside the project.
 */
#include "halvecord/soap_envelope.h"

#include "tests/support/peer_programs.h"

#include <gtest/gtest.h>

#include <fstream>

namespace halvecord {
namespace {

// The length is passed explicitly, so the case holding a single NUL reaches the escaper as one
// character and not as an empty string.
std::string escaped(const std::wstring& text) { return escape_value(text.data(), text.size()); }

TEST(SoapEscaping, EachCharacterAsXmlAllowsIt) {
    // References use four hex digits up to U+FFFF and six above. Characters XML 1.0 forbids become
    // U+FFFD. A surrogate pair is joined first: D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 =
    // 0x1F600.
    const std::vector<std::pair<std::wstring, std::string>> cases = {
        {L"a&b", "a&amp;b"},
        {L"<tag>", "&lt;tag&gt;"},
        {L"\"q\" 'a'", "\"q\" 'a'"},
        {L"", ""},
        {L"中文", "&#x4E2D;&#x6587;"},
        {L"\U0001F600", "&#x01F600;"},
        {L"\U0010FFFF", "&#x10FFFF;"},
        {L"\t\n\r", "&#x0009;&#x000A;&#x000D;"},
        {L"\x01\x1f", "&#xFFFD;&#xFFFD;"},
        {std::wstring(1, L'\0'), "&#xFFFD;"},
        {L"\x7f\x80\xe9", "&#x007F;&#x0080;&#x00E9;"},
        {L"\xfffe\xffff", "&#xFFFD;&#xFFFD;"},
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "&#x01F600;"},  // a surrogate pair
        {std::wstring{wchar_t(0xD800)}, "&#xFFFD;"},                    // lone high surrogate
        {std::wstring{wchar_t(0xD800), L'a'}, "&#xFFFD;a"},
        {std::wstring{wchar_t(0xDC00)}, "&#xFFFD;"},  // lone low surrogate
        {std::wstring{wchar_t(0x110000)}, "&#xFFFD;"},
        {L"~ }", "~ }"},
    };
    for (const auto& [text, xml] : cases) {
        EXPECT_EQ(escaped(text), xml);
    }
}

TEST(SoapEnvelope, LogonWithAnAmpersandAndAnEmptyPassword) {
    const std::wstring account = L"a&b";
    const std::wstring password;
    // The password pointer is non-null with length 0, which must give an empty element and not a
    // nil one.
    const std::string envelope = write_envelope(
        "Logon", {{"userId", account.c_str(), account.size()}, {"password", password.c_str(), 0}});
    EXPECT_EQ(envelope,
              "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
              "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\">"
              "<soap:Body soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
              "<snp:Logon xmlns:snp=\"http://service.brelvantix.example/\">"
              "<userId>a&amp;b</userId><password></password>"
              "</snp:Logon></soap:Body></soap:Envelope>");
}

TEST(SoapEnvelope, ANullParameterIsNilAndEveryEscapeIsWellFormed) {
    // The lone surrogates are appended as values because a universal character name may not denote
    // a surrogate.
    const std::wstring hard = std::wstring(L"&<>\"'中\U0001F600\t\x01\xfffe") + wchar_t(0xD800) + L"x" + wchar_t(0xDC00);
    const std::string envelope =
        write_envelope("SetLiveInfo", {{"activityId", L"1", 1}, {"title", nullptr, 0}, {"author", hard.c_str(), hard.size()},
                                       {"desc", L"", 0}});
    EXPECT_NE(envelope.find("<activityId>1</activityId><title xsi:nil=\"1\"/><author>"), std::string::npos);
    zorv::testing::temp_folder folder;
    const std::string file = folder.file("envelope.xml");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // xmllint opens it.
    std::ofstream(file, std::ios::binary) << envelope;
    std::string output, errors;
    EXPECT_EQ(zorv::testing::run_program({"xmllint", "--noout", file}, &output, &errors), 0) << errors;
}

}  // namespace
}  // namespace halvecord
