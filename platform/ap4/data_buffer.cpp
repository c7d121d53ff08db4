/*
 * Fills and grows a byte vector, turning a failed allocation into a result code so that callers
 * can check results instead of catching exceptions. The copying constructor has no result to
 * return, so there std::bad_alloc reaches the caller.
 */
#include "platform/ap4/data_buffer.h"

#include <new>

AP4_DataBuffer::AP4_DataBuffer(const void* data, AP4_Size size) {
    if (data != nullptr) {
        const auto* bytes = static_cast<const AP4_Byte*>(data);
        m_Bytes.assign(bytes, bytes + size);
    }
}

AP4_Result AP4_DataBuffer::SetData(const AP4_Byte* data, AP4_Size size) {
    if (data == nullptr && size != 0) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    try {
        m_Bytes.assign(data, data + size);
    } catch (const std::bad_alloc&) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_DataBuffer::SetDataSize(AP4_Size size) {
    try {
        m_Bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_DataBuffer::AppendData(const AP4_Byte* data, AP4_Size size) {
    if (data == nullptr && size != 0) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    // The limit keeps the byte count within 32 bits, so GetDataSize can report it exactly. With
    // 0xFFFFFFF0 bytes held, 15 more still fit, while 16 more make 0x100000000 and are refused
    // before the content changes.
    if (static_cast<AP4_UI64>(m_Bytes.size()) + size > 0xFFFFFFFFu) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    try {
        m_Bytes.insert(m_Bytes.end(), data, data + size);
    } catch (const std::bad_alloc&) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_DataBuffer::Reserve(AP4_Size size) {
    try {
        m_Bytes.reserve(size);
    } catch (const std::bad_alloc&) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    return AP4_SUCCESS;
}
