// Container checks: active in every build (NDEBUG or not).  A failed check
// prints the condition as written (or the text it is known by), the
// module's source path and the line, then stops the process.
#ifndef CORE_HASHTABLE_CHECK_H
#define CORE_HASHTABLE_CHECK_H

#include <cstdio>
#include <cstdlib>

#define CORE_CHECK(cond, source) CORE_CHECK_AS(cond, #cond, source)

#define CORE_CHECK_AS(cond, text, source)                                    \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", text,  \
                   source, __LINE__);                                         \
      std::fflush(stderr);                                                    \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

#endif  // CORE_HASHTABLE_CHECK_H
