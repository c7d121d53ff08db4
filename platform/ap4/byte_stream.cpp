/*
 * Reads and writes bytes and big-endian numbers over a memory buffer or a stdio file. The base
 * class builds whole transfers by looping over ReadPartial and WritePartial, which each stream
 * supplies, and the number and string calls go through those whole transfers. Every transfer moves
 * the stream's one position, which Seek and Tell share. Failures are result codes, except that
 * opening a file throws.
 */
#include "platform/ap4/byte_stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/ap4/payload_reader.h"

// Whoever drops the last reference destroys the stream and must not touch it afterwards. This
// requires a stream created with new.
void AP4_ByteStream::Release() {
    if (--m_ReferenceCount == 0) {
        delete this;
    }
}

// Fills the whole buffer or fails. After a failure part of the buffer may be filled and the
// position moved. A request for 0 bytes succeeds without touching the stream.
AP4_Result AP4_ByteStream::Read(void* buffer, AP4_Size bytes) {
    auto* out = static_cast<AP4_Byte*>(buffer);
    while (bytes > 0) {
        AP4_Size got = 0;
        const AP4_Result result = ReadPartial(out, bytes, got);
        if (AP4_FAILED(result)) {
            return result;
        }
        // A success without any bytes counts as the end; looping on it would not finish.
        if (got == 0) {
            return AP4_ERROR_EOS;
        }
        out += got;
        bytes -= got;
    }
    return AP4_SUCCESS;
}

// The counterpart of Read: some bytes may have been written when it fails, and a step that makes
// no progress is an error.
AP4_Result AP4_ByteStream::Write(const void* buffer, AP4_Size bytes) {
    const auto* in = static_cast<const AP4_Byte*>(buffer);
    while (bytes > 0) {
        AP4_Size put = 0;
        const AP4_Result result = WritePartial(in, bytes, put);
        if (AP4_FAILED(result)) {
            return result;
        }
        if (put == 0) {
            return AP4_ERROR_WRITE_FAILED;
        }
        in += put;
        bytes -= put;
    }
    return AP4_SUCCESS;
}

namespace {

// count is at most 8, the size of the buffer. value is assigned only after a full read, so it
// keeps its old content on failure. Three bytes 01 02 03 give 0x010203.
template <typename T>
AP4_Result read_number(AP4_ByteStream& stream, T& value, unsigned count) {
    AP4_Byte bytes[8];
    const AP4_Result result = stream.Read(bytes, count);
    if (AP4_SUCCEEDED(result)) {
        value = static_cast<T>(AP4_ReadBigEndian(bytes, count));
    }
    return result;
}

AP4_Result write_number(AP4_ByteStream& stream, AP4_UI64 value, unsigned count) {
    AP4_Byte bytes[8];
    AP4_WriteBigEndian(bytes, value, count);
    return stream.Write(bytes, count);
}

}  // namespace

AP4_Result AP4_ByteStream::ReadUI08(AP4_UI08& value) { return read_number(*this, value, 1); }
AP4_Result AP4_ByteStream::ReadUI16(AP4_UI16& value) { return read_number(*this, value, 2); }
AP4_Result AP4_ByteStream::ReadUI24(AP4_UI32& value) { return read_number(*this, value, 3); }
AP4_Result AP4_ByteStream::ReadUI32(AP4_UI32& value) { return read_number(*this, value, 4); }
AP4_Result AP4_ByteStream::ReadUI64(AP4_UI64& value) { return read_number(*this, value, 8); }

AP4_Result AP4_ByteStream::WriteUI08(AP4_UI08 value) { return write_number(*this, value, 1); }
AP4_Result AP4_ByteStream::WriteUI16(AP4_UI16 value) { return write_number(*this, value, 2); }
AP4_Result AP4_ByteStream::WriteUI24(AP4_UI32 value) { return write_number(*this, value, 3); }
AP4_Result AP4_ByteStream::WriteUI32(AP4_UI32 value) { return write_number(*this, value, 4); }
AP4_Result AP4_ByteStream::WriteUI64(AP4_UI64 value) { return write_number(*this, value, 8); }

// Writes the characters without a terminator or a length, so a caller whose format needs either
// must write it. Null writes nothing and succeeds.
AP4_Result AP4_ByteStream::WriteString(const char* text) {
    if (text == nullptr) {
        return AP4_SUCCESS;
    }
    return Write(text, static_cast<AP4_Size>(std::strlen(text)));
}

// ---- memory stream

AP4_MemoryByteStream::AP4_MemoryByteStream() : m_Buffer(&m_Own) {}

AP4_MemoryByteStream::AP4_MemoryByteStream(const AP4_UI08* data, AP4_Size size)
    : m_Own(data, size), m_Buffer(&m_Own) {}

// Works directly on the caller's buffer, which must outlive the stream; writes change and may grow
// it.
AP4_MemoryByteStream::AP4_MemoryByteStream(AP4_DataBuffer& buffer) : m_Buffer(&buffer) {}

AP4_Result AP4_MemoryByteStream::ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) {
    bytes_read = 0;
    const AP4_Size size = m_Buffer->GetDataSize();
    // Also covers a position beyond the end, possible if a buffer shared with the caller has
    // shrunk, so the subtraction below cannot wrap.
    if (m_Position >= size) {
        return bytes_to_read == 0 ? AP4_SUCCESS : AP4_ERROR_EOS;
    }
    const AP4_UI64 left = size - m_Position;
    // Hands out what there is: with 10 bytes left and 16 asked for, it returns 10, and the next
    // call reports the end.
    bytes_read = static_cast<AP4_Size>(left < bytes_to_read ? left : bytes_to_read);
    std::memcpy(buffer, m_Buffer->GetData() + m_Position, bytes_read);
    m_Position += bytes_read;
    return AP4_SUCCESS;
}

AP4_Result AP4_MemoryByteStream::WritePartial(const void* buffer, AP4_Size bytes_to_write,
                                              AP4_Size& bytes_written) {
    bytes_written = 0;
    const AP4_UI64 end = m_Position + bytes_to_write;
    if (end > std::numeric_limits<AP4_Size>::max()) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    // Grows the buffer but does not shrink it: 4 bytes written at position 2 of a 10-byte buffer
    // leave it at 10.
    if (end > m_Buffer->GetDataSize()) {
        const AP4_Result result = m_Buffer->SetDataSize(static_cast<AP4_Size>(end));
        if (AP4_FAILED(result)) {
            return result;
        }
    }
    if (bytes_to_write > 0) {
        // UseData is called after the resize, which may have moved the storage.
        std::memcpy(m_Buffer->UseData() + m_Position, buffer, bytes_to_write);
    }
    m_Position = end;
    bytes_written = bytes_to_write;
    return AP4_SUCCESS;
}

AP4_Result AP4_MemoryByteStream::Seek(AP4_Position position) {
    // The end itself is allowed, so that writing can append there. Refusing positions beyond it
    // means a write cannot leave a gap.
    if (position > m_Buffer->GetDataSize()) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    m_Position = position;
    return AP4_SUCCESS;
}

AP4_Result AP4_MemoryByteStream::Tell(AP4_Position& position) {
    position = m_Position;
    return AP4_SUCCESS;
}

AP4_Result AP4_MemoryByteStream::GetSize(AP4_LargeSize& size) {
    size = m_Buffer->GetDataSize();
    return AP4_SUCCESS;
}

// ---- file stream

AP4_FileByteStream::AP4_FileByteStream(const char* path, Mode mode) {
    // A constructor has no result code to return, so failures here are thrown.
    if (path == nullptr) {
        throw AP4_Exception(AP4_ERROR_INVALID_PARAMETERS, "no file name");
    }
    m_Writing = mode == STREAM_MODE_WRITE;
    // "wb" empties an existing file as soon as it is opened.
    m_File = std::fopen(path, m_Writing ? "wb" : "rb");
    if (m_File == nullptr) {
        // Saved first, because building the message may itself change errno.
        const int error = errno;
        throw AP4_Exception(AP4_ERROR_CANNOT_OPEN_FILE,
                            std::string("cannot open file ") + path + ": " + std::strerror(error));
    }
}

AP4_FileByteStream::~AP4_FileByteStream() {
    // fclose writes out what is still buffered, but its result is not seen here; Flush is the call
    // that reports a failed write.
    if (m_File != nullptr) {
        std::fclose(m_File);
    }
}

AP4_Result AP4_FileByteStream::ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) {
    bytes_read = static_cast<AP4_Size>(std::fread(buffer, 1, bytes_to_read, m_File));
    // A short read counts as success; the end or an error shows on the next call, when nothing
    // arrives, and ferror tells the two apart.
    if (bytes_read == 0 && bytes_to_read > 0) {
        return std::ferror(m_File) ? AP4_ERROR_READ_FAILED : AP4_ERROR_EOS;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_FileByteStream::WritePartial(const void* buffer, AP4_Size bytes_to_write,
                                            AP4_Size& bytes_written) {
    bytes_written = static_cast<AP4_Size>(std::fwrite(buffer, 1, bytes_to_write, m_File));
    // stdio has already tried to write everything, so a short count is a failure and Write does
    // not retry.
    return bytes_written == bytes_to_write ? AP4_SUCCESS : AP4_ERROR_WRITE_FAILED;
}

AP4_Result AP4_FileByteStream::Seek(AP4_Position position) {
    // A larger position would not survive the cast to the signed off_t.
    if (position > static_cast<AP4_Position>(std::numeric_limits<off_t>::max())) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    // Reading on from where the stream stands keeps what stdio has buffered.
    if (!m_Writing && ftello(m_File) == static_cast<off_t>(position)) {
        return AP4_SUCCESS;
    }
    // Unlike the memory stream, fseeko accepts a position beyond the end of the file.
    return fseeko(m_File, static_cast<off_t>(position), SEEK_SET) == 0 ? AP4_SUCCESS : AP4_ERROR_SEEK_FAILED;
}

AP4_Result AP4_FileByteStream::Tell(AP4_Position& position) {
    const off_t at = ftello(m_File);
    if (at < 0) {
        return AP4_ERROR_SEEK_FAILED;
    }
    position = static_cast<AP4_Position>(at);
    return AP4_SUCCESS;
}

AP4_Result AP4_FileByteStream::GetSize(AP4_LargeSize& size) {
    // The size is asked for once when reading, so later growth of the file goes unnoticed.
    if (m_ReadSizeKnown) {
        size = m_ReadSize;
        return AP4_SUCCESS;
    }
    // fstat does not see bytes still in stdio's buffer, so they are pushed out first. While
    // writing, the size is asked for anew on each call.
    if (m_Writing) {
        std::fflush(m_File);
    }
    struct stat info {};
    if (fstat(fileno(m_File), &info) != 0) {
        return AP4_ERROR_READ_FAILED;
    }
    size = static_cast<AP4_LargeSize>(info.st_size);
    if (!m_Writing) {
        m_ReadSize = size;
        m_ReadSizeKnown = true;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_FileByteStream::Flush() {
    if (!m_Writing) {
        return AP4_SUCCESS;
    }
    return std::fflush(m_File) == 0 ? AP4_SUCCESS : AP4_ERROR_WRITE_FAILED;
}
