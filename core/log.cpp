/*
 * Writes each log line to stderr as a level prefix, the formatted text and a newline, then
 * flushes, dropping levels below min_log_level.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdio>

namespace ferrowick {

int32_t min_log_level = Info;

namespace {
const char* LevelPrefix(int32_t level) {
  switch (level) {
    case Debug: return "[FERROWICK DEBUG] ";
    case Info: return "[FERROWICK INFO]  ";
    case Warn: return "[FERROWICK WARN]  ";
    case Fatal: return "[FERROWICK FATAL] ";
    // Levels other than the four known ones print with no prefix.
    default: return "";
  }
}
}  // namespace

void Log(int32_t level, const char* format, ...) {
  if (level < min_log_level) return;
  std::fprintf(stderr, "%s", LevelPrefix(level));
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

}  // namespace ferrowick
