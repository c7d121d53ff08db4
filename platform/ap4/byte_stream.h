// Byte streams: the abstract stream with big-endian field helpers, a memory stream and a file
// stream. Streams are reference counted: a new stream holds one reference for its creator; every
// object that keeps a stream (a file, a sample table) adds one and releases it when done.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "platform/ap4/data_buffer.h"
#include "platform/ap4/types.h"

class AP4_ByteStream {
public:
    AP4_ByteStream() = default;
    virtual ~AP4_ByteStream() = default;
    AP4_ByteStream(const AP4_ByteStream&) = delete;
    AP4_ByteStream& operator=(const AP4_ByteStream&) = delete;

    void AddReference() { ++m_ReferenceCount; }
    // Drops one reference; the last one deletes the stream.
    void Release();

    // Up to bytes_to_read bytes; AP4_ERROR_EOS with bytes_read 0 at the end of the stream.
    virtual AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) = 0;
    virtual AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) = 0;
    virtual AP4_Result Seek(AP4_Position position) = 0;
    virtual AP4_Result Tell(AP4_Position& position) = 0;
    virtual AP4_Result GetSize(AP4_LargeSize& size) = 0;
    virtual AP4_Result Flush() { return AP4_SUCCESS; }

    // Exactly `bytes` bytes, or AP4_ERROR_EOS when the stream ends first.
    AP4_Result Read(void* buffer, AP4_Size bytes);
    AP4_Result Write(const void* buffer, AP4_Size bytes);

    AP4_Result ReadUI08(AP4_UI08& value);
    AP4_Result ReadUI16(AP4_UI16& value);
    AP4_Result ReadUI24(AP4_UI32& value);
    AP4_Result ReadUI32(AP4_UI32& value);
    AP4_Result ReadUI64(AP4_UI64& value);

    AP4_Result WriteUI08(AP4_UI08 value);
    AP4_Result WriteUI16(AP4_UI16 value);
    AP4_Result WriteUI24(AP4_UI32 value);
    AP4_Result WriteUI32(AP4_UI32 value);
    AP4_Result WriteUI64(AP4_UI64 value);
    // The characters of a zero-terminated text, without its zero.
    AP4_Result WriteString(const char* text);

private:
    unsigned m_ReferenceCount = 1;
};

// One reference to a stream, released when it goes: AP4_ByteStreamReference(new AP4_MemoryByteStream())
// holds the creator's reference.
struct AP4_ByteStreamReleaser {
    void operator()(AP4_ByteStream* stream) const { stream->Release(); }
};
using AP4_ByteStreamReference = std::unique_ptr<AP4_ByteStream, AP4_ByteStreamReleaser>;

// A stream over bytes in memory: its own buffer, or a caller's buffer that it reads and grows.
// Writing past the end grows the buffer; seeking past the end is refused.
class AP4_MemoryByteStream : public AP4_ByteStream {
public:
    AP4_MemoryByteStream();
    // A copy of size bytes, for reading.
    AP4_MemoryByteStream(const AP4_UI08* data, AP4_Size size);
    // Works on `buffer`, which the caller keeps alive and owns (borrowed, never freed here).
    explicit AP4_MemoryByteStream(AP4_DataBuffer& buffer);
    ~AP4_MemoryByteStream() override = default;

    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override;
    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override;
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;

    const AP4_UI08* GetData() const { return m_Buffer->GetData(); }
    AP4_Size GetDataSize() const { return m_Buffer->GetDataSize(); }
    AP4_DataBuffer& GetBuffer() { return *m_Buffer; }

private:
    AP4_DataBuffer m_Own;
    AP4_DataBuffer* m_Buffer;
    AP4_Position m_Position = 0;
};

// A stream over a file (C stdio with 64-bit offsets). The constructor throws AP4_Exception when
// the file cannot be opened. A file opened for reading keeps the size it had when it was first
// asked for (samples check their bytes against it, one by one).
class AP4_FileByteStream : public AP4_ByteStream {
public:
    enum Mode {
        STREAM_MODE_READ,   // an existing file, read only
        STREAM_MODE_WRITE,  // created or truncated, write only
    };
    AP4_FileByteStream(const char* path, Mode mode);
    ~AP4_FileByteStream() override;

    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override;
    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override;
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;
    AP4_Result Flush() override;

private:
    std::FILE* m_File = nullptr;
    bool m_Writing = false;
    AP4_LargeSize m_ReadSize = 0;
    bool m_ReadSizeKnown = false;
};
