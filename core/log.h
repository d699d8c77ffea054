#pragma once
// One logging entry point: a prefixed, newline-terminated line on the process's stderr.
#include <cstdint>

namespace ferrowick {

enum LogLevel : int32_t { Debug = 0, Info = 1, Warn = 2, Fatal = 3 };

// Lines below this level are dropped. Nothing changes it, so debug lines never appear.
extern int32_t min_log_level;

// printf-style formatting; the text carries no newline of its own. Never throws.
void Log(int32_t level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

}  // namespace ferrowick
