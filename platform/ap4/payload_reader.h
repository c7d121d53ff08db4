// Big-endian numbers in memory: the byte order of every box field, for the streams, the box
// writers and the parsers; and bounds-checked reads over a block, for parsing box payloads. A read
// past the end yields zeros and marks the reader failed; callers check ok() once at the end.
#pragma once

#include <cstring>

#include "platform/ap4/types.h"

// The number held in count bytes (at most 8), most significant first.
inline AP4_UI64 AP4_ReadBigEndian(const AP4_UI08* bytes, unsigned count) {
    AP4_UI64 value = 0;
    for (unsigned i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Writes the low count bytes (at most 8) of value, most significant first.
inline void AP4_WriteBigEndian(AP4_UI08* bytes, AP4_UI64 value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        bytes[i] = static_cast<AP4_UI08>(value >> (8 * (count - 1 - i)));
    }
}

class AP4_PayloadReader {
public:
    AP4_PayloadReader(const AP4_UI08* data, AP4_UI64 size) : m_Data(data), m_Left(size) {}

    bool ok() const { return m_Ok; }
    AP4_UI64 remaining() const { return m_Left; }
    const AP4_UI08* position() const { return m_Data; }
    void fail() { m_Ok = false; }

    AP4_UI08 u8() { return static_cast<AP4_UI08>(number(1)); }
    AP4_UI16 u16() { return static_cast<AP4_UI16>(number(2)); }
    AP4_UI32 u24() { return static_cast<AP4_UI32>(number(3)); }
    AP4_UI32 u32() { return static_cast<AP4_UI32>(number(4)); }
    AP4_UI64 u64() { return number(8); }

    // Passes over count bytes; false (and failed) when fewer are left.
    bool skip(AP4_UI64 count) {
        if (!take(count)) {
            return false;
        }
        m_Data += count;
        m_Left -= count;
        return true;
    }
    // Copies count bytes out.
    bool bytes(void* out, AP4_UI64 count) {
        if (!take(count)) {
            return false;
        }
        if (count > 0) {
            std::memcpy(out, m_Data, count);
        }
        return skip(count);
    }

private:
    bool take(AP4_UI64 count) {
        if (!m_Ok || count > m_Left) {
            m_Ok = false;
            return false;
        }
        return true;
    }
    AP4_UI64 number(unsigned count) {
        if (!take(count)) {
            return 0;
        }
        const AP4_UI64 value = AP4_ReadBigEndian(m_Data, count);
        m_Data += count;
        m_Left -= count;
        return value;
    }

    const AP4_UI08* m_Data;
    AP4_UI64 m_Left;
    bool m_Ok = true;
};
