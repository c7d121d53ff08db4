/* Automation strings: a length-prefixed wchar_t block from malloc. The pointer is the first
   character; the 32-bit byte length sits just before it and a NUL just after the text. One library
   makes a string, another frees it: both go through malloc and free. Valid C and C++. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef wchar_t* BSTR;

/* A new string copied from a NUL-terminated text (null gives null); null when out of memory. */
BSTR SysAllocString(const wchar_t* text);
/* A new string of `length` characters copied from `text` (null: zero-filled); null when out of
   memory or the length does not fit. */
BSTR SysAllocStringLen(const wchar_t* text, size_t length);
/* Frees a string made above; null is fine. */
void SysFreeString(BSTR text);
/* The number of characters; 0 for null. */
size_t SysStringLen(BSTR text);

#ifdef __cplusplus
}
#endif
