// Bounds-checked big-endian reads over a block in memory, for parsing box payloads. A read past
// the end yields zeros and marks the reader failed; callers check ok() once at the end.
#pragma once

#include <cstring>

#include "platform/ap4/types.h"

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
        AP4_UI64 value = 0;
        for (unsigned i = 0; i < count; ++i) {
            value = (value << 8) | m_Data[i];
        }
        m_Data += count;
        m_Left -= count;
        return value;
    }

    const AP4_UI08* m_Data;
    AP4_UI64 m_Left;
    bool m_Ok = true;
};
