// The published namespaces of SOAP 1.1 and XML Schema 2001.
#pragma once

namespace halvecord {

inline constexpr const char* soap_envelope_ns = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* soap_encoding_ns = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr const char* xsi_ns = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* xsd_ns = "http://www.w3.org/2001/XMLSchema";

}  // namespace halvecord
