// Basic types, result codes, four-character codes and the exception of the MP4 box library.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>

typedef uint8_t AP4_UI08;
typedef uint16_t AP4_UI16;
typedef uint32_t AP4_UI32;
typedef uint64_t AP4_UI64;
typedef int16_t AP4_SI16;
typedef int32_t AP4_SI32;
typedef int64_t AP4_SI64;
typedef uint8_t AP4_Byte;
typedef uint32_t AP4_Size;       // size of one block in memory (a sample, a box payload)
typedef uint64_t AP4_LargeSize;  // size of a file or of a box
typedef uint64_t AP4_Position;   // position in a byte stream
typedef uint32_t AP4_Ordinal;    // 0-based index
typedef uint32_t AP4_Cardinal;   // count

// Results: 0 is success, every failure is negative.
typedef int AP4_Result;
constexpr AP4_Result AP4_SUCCESS = 0;
constexpr AP4_Result AP4_FAILURE = -1;
constexpr AP4_Result AP4_ERROR_OUT_OF_MEMORY = -2;
constexpr AP4_Result AP4_ERROR_INVALID_PARAMETERS = -3;
constexpr AP4_Result AP4_ERROR_CANNOT_OPEN_FILE = -4;
constexpr AP4_Result AP4_ERROR_EOS = -5;           // a read reached the end of the stream
constexpr AP4_Result AP4_ERROR_READ_FAILED = -6;
constexpr AP4_Result AP4_ERROR_WRITE_FAILED = -7;
constexpr AP4_Result AP4_ERROR_SEEK_FAILED = -8;
constexpr AP4_Result AP4_ERROR_INVALID_FORMAT = -9;  // malformed box or table
constexpr AP4_Result AP4_ERROR_OUT_OF_RANGE = -10;
constexpr AP4_Result AP4_ERROR_INTERNAL = -11;      // a box wrote a different number of bytes than its size

constexpr bool AP4_FAILED(AP4_Result result) { return result != AP4_SUCCESS; }
constexpr bool AP4_SUCCEEDED(AP4_Result result) { return result == AP4_SUCCESS; }

// A text for a result code ("AP4_ERROR_EOS").
const char* AP4_ResultText(AP4_Result result);

// A four-character code as a big-endian 32-bit number.
constexpr AP4_UI32 AP4_ATOM_TYPE(char a, char b, char c, char d) {
    return (static_cast<AP4_UI32>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<AP4_UI32>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<AP4_UI32>(static_cast<unsigned char>(c)) << 8) |
           static_cast<AP4_UI32>(static_cast<unsigned char>(d));
}

// Writes the four characters of `code` and a terminating zero into text[0..4].
void AP4_FormatFourChars(char* text, AP4_UI32 code);

// Thrown only where an object cannot report a result: a file stream that cannot be opened.
// For steps whose only failure is a refused allocation (a table entry, bytes appended inside the
// library): the refusal goes on as std::bad_alloc rather than leave a box short of its content.
inline void AP4_CheckAllocation(AP4_Result result) {
    if (result == AP4_ERROR_OUT_OF_MEMORY) {
        throw std::bad_alloc();
    }
}

class AP4_Exception : public std::exception {
public:
    AP4_Exception(AP4_Result error, std::string message) : m_Error(error), m_Message(std::move(message)) {}
    AP4_Result GetError() const { return m_Error; }
    const char* what() const noexcept override { return m_Message.c_str(); }

private:
    AP4_Result m_Error;
    std::string m_Message;
};
