// The body of a SOAP 1.1 response, read with expat (namespaces on).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvecord {

// Reads an Envelope (optional Header, then Body) whose Body holds one wrapper element. result_name
// names the one result element the wrapper may hold (null: none). True on a well-formed reply;
// `result` is then its UTF-8 text, or empty (nullopt) when the element is absent or nil. A DOCTYPE,
// a mustUnderstand header entry, an href result, an unknown or repeated child, nesting deeper than
// max_xml_depth or malformed XML fail.
bool read_soap_response(std::string_view body, const char* result_name, std::optional<std::string>& result);

}  // namespace halvecord
