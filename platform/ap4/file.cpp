#include "platform/ap4/file.h"

AP4_File::AP4_File(AP4_ByteStream& stream, AP4_AtomFactory& atom_factory) : m_Stream(stream) {
    m_Stream.AddReference();
    AP4_LargeSize size = 0;
    if (AP4_FAILED(m_Stream.GetSize(size)) || AP4_FAILED(m_Stream.Seek(0))) {
        return;
    }
    AP4_Position position = 0;
    while (size - position >= 8) {
        AP4_Atom* atom = nullptr;
        if (AP4_FAILED(atom_factory.Parse(m_Stream, size - position, 0, true, atom)) ||
            AP4_FAILED(m_Stream.Tell(position)) || position > size) {
            break;
        }
        if (atom == nullptr) {
            continue;
        }
        if (atom->GetType() == AP4_ATOM_TYPE_FTYP && m_FileType == nullptr) {
            m_FileType = dynamic_cast<AP4_FtypAtom*>(atom);
        } else if (atom->GetType() == AP4_ATOM_TYPE_MOOV && m_Movie == nullptr) {
            if (auto* moov = dynamic_cast<AP4_ContainerAtom*>(atom)) {
                m_Movie = AP4_Movie::Create(moov, m_Stream);
            } else {
                delete atom;
            }
        } else {
            delete atom;
        }
    }
}

AP4_File::~AP4_File() {
    delete m_Movie;
    delete m_FileType;
    m_Stream.Release();
}
