#pragma once

// QUILLMARSH_UNDER_ASAN is defined when this is built with AddressSanitizer:
// GCC says so with a macro, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLMARSH_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMARSH_UNDER_ASAN 1
#endif
#endif
