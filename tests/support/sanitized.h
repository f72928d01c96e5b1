// Whether this test program is built with a sanitizer (GCC says so with
// __SANITIZE_*__, clang through __has_feature): such builds run many times
// slower and hold memory of their own, so tests of memory figures or of
// gigabytes of output leave them out.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEST_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KEST_TEST_SANITIZED 1
#endif
#endif
#ifndef KEST_TEST_SANITIZED
#define KEST_TEST_SANITIZED 0
#endif
