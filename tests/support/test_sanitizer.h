// Whether this build runs under a sanitizer (address or thread), whose own
// keeping (quarantine, shadow, reserved address space) is in every memory
// figure of the process.
#ifndef SV_TESTS_SUPPORT_TEST_SANITIZER_H
#define SV_TESTS_SUPPORT_TEST_SANITIZER_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SV_SANITIZED 1
#endif
#endif
#ifndef SV_SANITIZED
#define SV_SANITIZED 0
#endif

#endif  // SV_TESTS_SUPPORT_TEST_SANITIZER_H
