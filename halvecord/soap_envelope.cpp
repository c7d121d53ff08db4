/*
 * Builds the request text of a call by appending strings. write_envelope lays down the fixed tags
 * and sends each non-null value through escape_value, which walks the wide text and emits only
 * ASCII. Operation and parameter names go in as given, so they must already be valid XML names.
 */
#include "halvecord/soap_envelope.h"

#include "halvecord/settings.h"
#include "halvecord/soap_names.h"

#include <cstdint>
#include <cstdio>

namespace halvecord {
namespace {

bool is_high_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

bool allowed_in_xml(uint32_t c) {
    if (c < 0x20) {
        return c == 0x09 || c == 0x0A || c == 0x0D;
    }
    return !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

void append_reference(std::string& out, uint32_t code) {
    // The longest text is "&#x10FFFF;", ten characters and the terminator, because the caller
    // replaces anything larger first.
    char text[16];
    std::snprintf(text, sizeof text, code > 0xFFFF ? "&#x%06X;" : "&#x%04X;", static_cast<unsigned>(code));
    out += text;
}

}  // namespace

std::string escape_value(const wchar_t* value, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        uint32_t c = static_cast<uint32_t>(value[i]);
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c >= 32 && c <= 126) {
            out.push_back(static_cast<char>(c));
        } else {
            // The i + 1 test keeps a high surrogate in last place from reading past the value; it
            // then falls through as a lone one.
            if (is_high_surrogate(c) && i + 1 < length && is_low_surrogate(static_cast<uint32_t>(value[i + 1]))) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as &#x01F600;.
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(value[i + 1]) - 0xDC00);
                ++i;
            }
            // Tab, LF and CR go out as references too, so the receiver's line-end and white-space
            // handling cannot change them.
            append_reference(out, allowed_in_xml(c) ? c : 0xFFFD);
        }
    }
    return out;
}

std::string write_envelope(const char* operation, const std::vector<soap_parameter>& parameters) {
    std::string out;
    out += "<soap:Envelope";
    out += std::string(" xmlns:soap=\"") + soap_envelope_ns + "\"";
    out += std::string(" xmlns:xsi=\"") + xsi_ns + "\"";
    out += std::string(" xmlns:xsd=\"") + xsd_ns + "\"";
    out += std::string(" xmlns:soapenc=\"") + soap_encoding_ns + "\"";
    out += ">";
    out += std::string("<soap:Body soap:encodingStyle=\"") + soap_encoding_ns + "\">";
    out += std::string("<snp:") + operation + " xmlns:snp=\"" + service_namespace + "\">";
    for (const soap_parameter& p : parameters) {
        // Null and empty differ: a non-null value of length 0 gives an open and a close tag with
        // nothing between.
        if (p.value == nullptr) {
            out += std::string("<") + p.name + " xsi:nil=\"1\"/>";
            continue;
        }
        out += std::string("<") + p.name + ">";
        out += escape_value(p.value, p.length);
        out += std::string("</") + p.name + ">";
    }
    out += std::string("</snp:") + operation + ">";
    out += "</soap:Body></soap:Envelope>";
    return out;
}

}  // namespace halvecord
