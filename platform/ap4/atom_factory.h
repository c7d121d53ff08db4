// The box parser. Every size and count read from a file is checked against the bytes that hold
// it before anything is allocated or read: a box must fit its parent (and the file), a table's
// entries its box, and boxes nest at most MAX_DEPTH deep. A malformed box fails the parse of the
// box that holds it with AP4_ERROR_INVALID_FORMAT.
#pragma once

#include <memory>

#include "platform/ap4/atom.h"
#include "platform/ap4/byte_stream.h"

class AP4_File;

class AP4_AtomFactory {
public:
    static constexpr unsigned MAX_DEPTH = 32;

    AP4_AtomFactory() = default;
    virtual ~AP4_AtomFactory() = default;
    AP4_AtomFactory(const AP4_AtomFactory&) = delete;
    AP4_AtomFactory& operator=(const AP4_AtomFactory&) = delete;

    // Parses the box at the stream's position, which must end within bytes_available bytes. On
    // success `atom` is the new box and the stream stands right after the box; on failure it is
    // null.
    AP4_Result CreateAtomFromStream(AP4_ByteStream& stream, AP4_LargeSize bytes_available,
                                    std::unique_ptr<AP4_Atom>& atom);

private:
    friend class AP4_File;
    // At the top of a file a size of 0 reaches to the end of the file, and boxes other than
    // "ftyp" and "moov" are passed over unread (atom null).
    AP4_Result Parse(AP4_ByteStream& stream, AP4_LargeSize bytes_available, unsigned depth, bool top_level,
                     std::unique_ptr<AP4_Atom>& atom);
    AP4_Result ParseBody(AP4_ByteStream& stream, AP4_Atom::Type type, AP4_UI64 payload_size, unsigned depth,
                         std::unique_ptr<AP4_Atom>& atom);
    AP4_Result ParseChildren(AP4_ByteStream& stream, AP4_ContainerAtom& container, AP4_UI64 bytes, unsigned depth,
                             bool lenient);
    AP4_Result ParseStsd(AP4_ByteStream& stream, AP4_UI64 payload_size, unsigned depth,
                         std::unique_ptr<AP4_Atom>& atom);
    AP4_Result ParseSampleEntry(AP4_ByteStream& stream, AP4_Atom::Type format, AP4_UI64 payload_size, unsigned depth,
                                std::unique_ptr<AP4_Atom>& atom);
};

// The parser files are opened with.
class AP4_DefaultAtomFactory : public AP4_AtomFactory {
public:
    static AP4_DefaultAtomFactory Instance_;
};
