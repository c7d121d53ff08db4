// The request envelope of one RPC/encoded SOAP 1.1 call, written byte for byte.
#pragma once

#include <string>
#include <vector>

namespace halvecord {

// One parameter: its element name and its text (null: written as nil).
struct soap_parameter {
    const char* name;
    const wchar_t* value;
    std::size_t length;
};

// XML text of a value, plain ASCII: & < > as entities, printable ASCII as itself, every other
// character as a character reference (four upper-case hex digits, six above U+FFFF; a surrogate pair
// as one six-digit reference). What XML 1.0 forbids even as a reference (controls other than tab, LF
// and CR, lone surrogates, U+FFFE, U+FFFF, values beyond U+10FFFF) becomes &#xFFFD;.
std::string escape_value(const wchar_t* value, std::size_t length);

// No declaration, no white space: Envelope, Body with the encoding style, the operation element in
// the service's namespace, the parameters in order.
std::string write_envelope(const char* operation, const std::vector<soap_parameter>& parameters);

}  // namespace halvecord
