// The two C library routines that the LZMA SDK decoder calls, for the
// firmware build, which has no C library. The base memory routines define
// them (include/base/memory_routines.cpp).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void* memcpy(void* destination, const void* source, size_t length);
void* memset(void* buffer, int value, size_t length);
#ifdef __cplusplus
}
#endif
