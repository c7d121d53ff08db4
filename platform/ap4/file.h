// A file read through a byte stream: its file type and its movie.
#pragma once

#include <memory>

#include "platform/ap4/atom_factory.h"
#include "platform/ap4/movie.h"
#include "platform/ap4/movie_atoms.h"

class AP4_File {
public:
    // Parses the stream's top-level boxes from its start. Parsing never throws for malformed
    // content: it stops at the first top-level box that is malformed or does not fit the file,
    // keeping what came before; a "moov" box that cannot be parsed leaves the file without a
    // movie. The file keeps a reference to the stream; samples are read from it.
    explicit AP4_File(AP4_ByteStream& stream, AP4_AtomFactory& atom_factory = AP4_DefaultAtomFactory::Instance_);
    ~AP4_File();
    AP4_File(const AP4_File&) = delete;
    AP4_File& operator=(const AP4_File&) = delete;

    // The first "ftyp" box, or null.
    AP4_FtypAtom* GetFileType() const { return m_FileType.get(); }
    // The movie of the first "moov" box, or null.
    AP4_Movie* GetMovie() const { return m_Movie.get(); }

private:
    // The added reference, released last (also when the constructor throws).
    AP4_ByteStreamReference m_StreamReference;
    AP4_ByteStream& m_Stream;
    std::unique_ptr<AP4_FtypAtom> m_FileType;
    std::unique_ptr<AP4_Movie> m_Movie;
};
