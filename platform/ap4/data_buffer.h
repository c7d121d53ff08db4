// A growable block of bytes that owns its memory.
#pragma once

#include <vector>

#include "platform/ap4/types.h"

class AP4_DataBuffer {
public:
    AP4_DataBuffer() = default;
    // A copy of size bytes at data (none when data is null).
    AP4_DataBuffer(const void* data, AP4_Size size);

    const AP4_Byte* GetData() const { return m_Bytes.data(); }
    AP4_Byte* UseData() { return m_Bytes.data(); }
    AP4_Size GetDataSize() const { return static_cast<AP4_Size>(m_Bytes.size()); }

    // Replaces the content by a copy of size bytes (data may be null only with size 0).
    AP4_Result SetData(const AP4_Byte* data, AP4_Size size);
    // Makes size bytes available; bytes kept from before stay, new ones are zero.
    AP4_Result SetDataSize(AP4_Size size);
    AP4_Result AppendData(const AP4_Byte* data, AP4_Size size);
    // Room for size bytes without changing the content.
    AP4_Result Reserve(AP4_Size size);
    void Clear() { m_Bytes.clear(); }

    bool operator==(const AP4_DataBuffer& other) const { return m_Bytes == other.m_Bytes; }

private:
    std::vector<AP4_Byte> m_Bytes;
};
