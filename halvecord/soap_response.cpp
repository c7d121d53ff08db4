/*
 * Parses a whole reply in one expat pass and pulls out the text of a single result element.
 * read_soap_response prepares the qualified names and the handlers; on_start then judges each
 * element by its depth (1 Envelope, 2 Header or Body, 3 header entry or wrapper, 4 result), while
 * on_text collects and on_end closes. The handlers share one reader_state, and any of them can end
 * the parse through fail.
 */
#include "halvecord/soap_response.h"

#include "halvecord/settings.h"
#include "halvecord/soap_names.h"

#include <expat.h>

#include <climits>
#include <cstring>
#include <memory>

namespace halvecord {
namespace {

constexpr char separator = '\x01';  // cannot occur in an XML document

// The six strings hold names in the form expat reports them, namespace, separator, local name, so
// a plain comparison checks both parts whatever prefix the sender chose.
struct reader_state {
    XML_Parser parser = nullptr;
    const char* result_name = nullptr;
    std::string envelope, header, body, must_understand, nil, href;
    int depth = 0;
    bool failed = false;
    bool seen_header = false, seen_body = false, in_header = false, in_body = false;
    bool seen_wrapper = false, seen_result = false, in_result = false, result_nil = false;
    std::string text;
};

// Stopping without resume makes XML_Parse return an error. Expat may still deliver a callback
// after the stop, so the flag keeps the first failure and stops the parser once.
void fail(reader_state& s) {
    if (!s.failed) {
        s.failed = true;
        XML_StopParser(s.parser, XML_FALSE);
    }
}

// A name in no namespace arrives without the separator and is returned whole, so the result
// element matches with or without a namespace.
const char* local_name(const char* name) {
    const char* sep = std::strchr(name, separator);
    return sep == nullptr ? name : sep + 1;
}

bool is_true(const char* value) { return std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0; }

void open_envelope_child(reader_state& s, const char* name) {
    // Testing seen_body here as well refuses a Header that follows the Body.
    if (s.header == name && !s.seen_header && !s.seen_body) {
        s.seen_header = s.in_header = true;
    } else if (s.body == name && !s.seen_body) {
        s.seen_body = s.in_body = true;
    } else {
        fail(s);
    }
}

void open_header_entry(reader_state& s, const char** atts) {
    for (int i = 0; atts[i] != nullptr; i += 2) {
        if (s.must_understand == atts[i] && is_true(atts[i + 1])) {
            fail(s);
        }
    }
}

void open_result(reader_state& s, const char* name, const char** atts) {
    if (s.result_name == nullptr || s.seen_result || std::strcmp(local_name(name), s.result_name) != 0) {
        fail(s);
        return;
    }
    s.seen_result = s.in_result = true;
    for (int i = 0; atts[i] != nullptr; i += 2) {
        if (s.nil == atts[i] && is_true(atts[i + 1])) {
            s.result_nil = true;
        } else if (std::strcmp(atts[i], "href") == 0) {
            fail(s);
        }
    }
}

void XMLCALL on_start(void* user, const char* name, const char** atts) {
    auto& s = *static_cast<reader_state*>(user);
    // Raised before any check, so depth counts the element being opened, with the root at 1.
    if (++s.depth > max_xml_depth) {
        fail(s);
        return;
    }
    if (s.depth == 1) {
        if (s.envelope != name) {
            fail(s);
        }
    } else if (s.depth == 2) {
        open_envelope_child(s, name);
    } else if (s.depth == 3 && s.in_header) {
        open_header_entry(s, atts);
    } else if (s.depth == 3 && s.in_body) {
        if (s.seen_wrapper) {
            fail(s);
        }
        // The wrapper's name is not compared; only its place and its being the sole child of Body
        // count.
        s.seen_wrapper = true;
    } else if (s.depth == 4 && s.in_body) {
        open_result(s, name, atts);
    } else if (s.in_body) {
        fail(s);  // a text result holds no elements
    }
}

void XMLCALL on_end(void* user, const char*) {
    auto& s = *static_cast<reader_state*>(user);
    // The closing element still counts in depth here, so these tests must come before the
    // decrement.
    if (s.depth == 2) {
        s.in_header = s.in_body = false;
    } else if (s.depth == 4) {
        s.in_result = false;
    }
    --s.depth;
}

void XMLCALL on_text(void* user, const char* data, int length) {
    auto& s = *static_cast<reader_state*>(user);
    if (s.in_result && s.depth == 4) {
        // Expat may split one text over several calls, for instance around an entity, and does not
        // terminate the data, so the pieces are appended by length.
        s.text.append(data, static_cast<size_t>(length));
    }
}

void XMLCALL on_doctype(void* user, const char*, const char*, const char*, int) {
    fail(*static_cast<reader_state*>(user));  // SOAP messages carry no document type declaration
}

struct parser_deleter {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

bool read_soap_response(std::string_view body, const char* result_name, std::optional<std::string>& result) {
    result.reset();
    // XML_Parse takes its length as an int; a larger body would be cut by the cast below.
    if (body.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    std::unique_ptr<XML_ParserStruct, parser_deleter> parser(XML_ParserCreateNS(nullptr, separator));
    if (!parser) {
        return false;
    }
    reader_state s;
    s.parser = parser.get();
    s.result_name = result_name;
    const std::string env = std::string(soap_envelope_ns) + separator;
    s.envelope = env + "Envelope";
    s.header = env + "Header";
    s.body = env + "Body";
    s.must_understand = env + "mustUnderstand";
    s.nil = std::string(xsi_ns) + separator + "nil";
    XML_SetUserData(parser.get(), &s);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    // XML_TRUE marks this as the last piece, so a document that breaks off midway is an error.
    const XML_Status status = XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
    if (status != XML_STATUS_OK || s.failed || !s.seen_body || !s.seen_wrapper) {
        return false;
    }
    // An empty result element yields an empty string, which stays distinct from nullopt for an
    // absent or nil one.
    if (s.seen_result && !s.result_nil) {
        result = std::move(s.text);
    }
    return true;
}

}  // namespace halvecord
