/*
 * Walks the top-level boxes of a stream from offset 0 and keeps the first file type and the first
 * movie that can be built. The position the factory leaves in the stream is where the next box is
 * looked for.
 */
#include "platform/ap4/file.h"

#include <utility>

namespace {

AP4_ByteStream* add_reference(AP4_ByteStream& stream) {
    stream.AddReference();
    return &stream;
}

// The box as a T when it is one, freed otherwise.
template <class T>
std::unique_ptr<T> take_as(std::unique_ptr<AP4_Atom> atom) {
    auto* as = dynamic_cast<T*>(atom.get());
    if (as == nullptr) {
        return nullptr;
    }
    atom.release();
    return std::unique_ptr<T>(as);
}

}  // namespace

AP4_File::AP4_File(AP4_ByteStream& stream, AP4_AtomFactory& atom_factory)
    : m_StreamReference(add_reference(stream)), m_Stream(stream) {
    AP4_LargeSize size = 0;
    if (AP4_FAILED(m_Stream.GetSize(size)) || AP4_FAILED(m_Stream.Seek(0))) {
        return;
    }
    AP4_Position position = 0;
    // A box header takes at least 8 bytes, so a shorter tail ends the walk. The unsigned
    // subtraction cannot wrap, because the loop is left as soon as position exceeds size.
    while (size - position >= 8) {
        std::unique_ptr<AP4_Atom> atom;
        if (AP4_FAILED(atom_factory.Parse(m_Stream, size - position, 0, true, atom)) ||
            AP4_FAILED(m_Stream.Tell(position)) || position > size) {
            break;
        }
        if (atom == nullptr) {
            continue;
        }
        if (atom->GetType() == AP4_ATOM_TYPE_FTYP && m_FileType == nullptr) {
            m_FileType = take_as<AP4_FtypAtom>(std::move(atom));
        } else if (atom->GetType() == AP4_ATOM_TYPE_MOOV && m_Movie == nullptr) {
            // Create gives null without a movie header; m_Movie then stays null and a later "moov"
            // box is tried.
            if (std::unique_ptr<AP4_ContainerAtom> moov = take_as<AP4_ContainerAtom>(std::move(atom))) {
                m_Movie = AP4_Movie::Create(std::move(moov), m_Stream);
            }
        }
    }
}

AP4_File::~AP4_File() = default;
