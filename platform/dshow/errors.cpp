/*
 * Turns a result code into English text by searching a fixed table, with a hexadecimal message for
 * codes that the table does not hold.
 */
#include "platform/dshow/errors.h"

#include <cstdio>

namespace {

struct error_text {
    HRESULT hr;
    const char* text;
};

// Searched from the top, and the first entry with the code wins, so each code should stand here
// once; the order has no other meaning.
constexpr error_text texts[] = {
    {S_OK, "The operation completed successfully."},
    {S_FALSE, "The operation completed, with a partial result."},
    {E_FAIL, "Unspecified error."},
    {E_POINTER, "Invalid pointer."},
    {E_NOINTERFACE, "No such interface supported."},
    {E_NOTIMPL, "Not implemented."},
    {E_OUTOFMEMORY, "Not enough memory to complete the operation."},
    {E_INVALIDARG, "One or more arguments are invalid."},
    {E_UNEXPECTED, "Catastrophic failure."},
    {REGDB_E_CLASSNOTREG, "Class not registered."},
    {VFW_E_INVALIDMEDIATYPE, "The specified media type is invalid."},
    {VFW_E_INVALIDSUBTYPE, "The specified media subtype is invalid."},
    {VFW_E_ALREADY_CONNECTED, "The pin is already connected."},
    {VFW_E_NO_ACCEPTABLE_TYPES, "No common media type was found between these pins."},
    {VFW_E_INVALID_DIRECTION, "The two pins have the same direction."},
    {VFW_E_NOT_CONNECTED, "The operation cannot be performed because the pins are not connected."},
    {VFW_E_NO_ALLOCATOR, "No sample buffer allocator is available."},
    {VFW_E_RUNTIME_ERROR, "A run-time error occurred."},
    {VFW_E_BUFFER_NOTSET, "No buffer space has been set."},
    {VFW_E_BUFFER_OVERFLOW, "The buffer is not big enough."},
    {VFW_E_NOT_COMMITTED, "Cannot allocate a sample when the allocator is not active."},
    {VFW_E_SIZENOTSET, "Cannot allocate memory because no size has been set."},
    {VFW_E_NOT_FOUND, "An object or name was not found."},
    {VFW_E_CANNOT_CONNECT, "No combination of intermediate filters could be found to make the connection."},
    {VFW_E_NOT_STOPPED, "The operation could not be performed because the filter is not stopped."},
    {VFW_E_WRONG_STATE, "The operation could not be performed because the filter is in the wrong state."},
    {VFW_E_TYPE_NOT_ACCEPTED, "This media type is not accepted."},
    {VFW_E_SAMPLE_TIME_NOT_SET, "No time stamp has been set for this sample."},
    {VFW_E_NOT_IN_GRAPH, "The filter is not in a filter graph."},
    {VFW_E_NO_CAPTURE_HARDWARE, "No capture hardware is available."},
};

}  // namespace

DWORD AMGetErrorTextA(HRESULT hr, char* buffer, DWORD max_length) {
    if (!buffer || max_length == 0) return 0;
    for (const error_text& t : texts) {
        if (t.hr == hr) {
            int n = std::snprintf(buffer, max_length, "%s", t.text);
            // snprintf returns the length the full text needs, not what it stored, so the result
            // is cut to max_length - 1. With max_length 8, "Invalid pointer." needs 16, the buffer
            // holds "Invalid" and 7 is returned. A negative value from snprintf becomes 0.
            return n < 0 ? 0 : static_cast<DWORD>(n) < max_length ? static_cast<DWORD>(n) : max_length - 1;
        }
    }
    // The cast gives %X the unsigned argument it expects. Short codes are padded to eight digits,
    // so 0x1234 is shown as 0x00001234.
    int n = std::snprintf(buffer, max_length, "Unknown error 0x%08X.", static_cast<unsigned>(hr));
    return n < 0 ? 0 : static_cast<DWORD>(n) < max_length ? static_cast<DWORD>(n) : max_length - 1;
}
