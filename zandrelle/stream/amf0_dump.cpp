/*
 * Prints AMF0 data to a stdio stream for debugging. amf_dump_item walks an item tree depth first,
 * calling itself for the members of strict arrays and objects, and writes one line for a null,
 * boolean, number, string or date; print_buffer_map shows raw bytes as a hex table.
 */
#include "zandrelle/stream/amf0.h"

namespace zorv {

void amf_dump_item(const char* name, const amf_item* item, std::FILE* out) {
    if (item == nullptr) {
        return;
    }
    const char* n = name != nullptr ? name : "";
    switch (item->kind) {
        case amf_kind_null:
            std::fprintf(out, "  %s=NULL\n", n);
            break;
        case amf_kind_boolean:
            std::fprintf(out, "  %s=%d\n", n, item->boolean);
            break;
        case amf_kind_number:
            // An unnamed number, such as an element of a strict array, prints as the bare value.
            if (n[0] == '\0') {
                std::fprintf(out, "  %f\n", item->number);
            } else {
                std::fprintf(out, "  %s=%f\n", n, item->number);
            }
            break;
        case amf_kind_string:
        case amf_kind_date:
            std::fprintf(out, "  %s=%s\n", n, item->text.c_str());
            break;
        case amf_kind_strict_array:
            std::fprintf(out, "ARRAY[%s] {\n", n);
            for (const auto& member : item->members) {
                amf_dump_item(member.name.c_str(), member.item.get(), out);
            }
            std::fprintf(out, "} %u\n", static_cast<unsigned>(item->members.size()));
            break;
        case amf_kind_object:
            // An object adds neither its name nor braces, so its members print like members of the
            // enclosing item.
            for (const auto& member : item->members) {
                amf_dump_item(member.name.c_str(), member.item.get(), out);
            }
            break;
        default:
            break;
    }
}

// Cells are 4 wide after a 3-wide row label, so the columns line up: byte 35 stands in row 2 (35 /
// 16), column 3. Null data leaves just the heading.
void print_buffer_map(const uint8_t* data, int length, std::FILE* out) {
    std::fprintf(out, "Buffer Map: \n");
    std::fprintf(out, "%3c", ' ');
    for (int column = 0; column < 16; ++column) {
        std::fprintf(out, "%4d", column);
    }
    for (int i = 0; data != nullptr && i < length; ++i) {
        if (i % 16 == 0) {
            std::fprintf(out, "\n");
            std::fprintf(out, "%2x%c", i / 16, ':');
        }
        std::fprintf(out, "%4x", data[i]);
    }
    std::fprintf(out, "\n");
}

}  // namespace zorv
