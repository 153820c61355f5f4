// The few system calls of the original platform that formats use, provided
// by the host runtime library.
#pragma once
#include <cstddef>
#include <cstdint>

// Nonzero when [p, p + size) is not entirely readable / writable memory
// (null, unmapped or, for writing, read-only).
int IsBadReadPtr(const void* p, size_t size);
int IsBadWritePtr(void* p, size_t size);

// Copies at most max - 1 characters and always terminates (max > 0).
char* lstrcpynA(char* dest, const char* src, int max);
char* lstrcpyA(char* dest, const char* src);
int lstrlenA(const char* s);  // 0 for null
// Case-insensitive comparison of wide strings: <0, 0, >0.
int lstrcmpiW(const char16_t* a, const char16_t* b);
// printf subset: %d %u %i %x %X %s %c %%, with width, precision, the '-',
// '0' and '#' flags and the ignored size prefixes l and h. Output is at
// most 1024 bytes, the terminating zero included, as the original; returns
// the characters written without the zero.
int wsprintfA(char* out, const char* format, ...);
