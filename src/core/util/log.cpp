/*
 * Writes each line plus a newline to standard error under one static mutex, so concurrent logLine
 * calls never interleave.
 */
#include "util/log.h"

#include <cstdio>
#include <mutex>

namespace zorv {

void logLine(std::string_view line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

} // namespace zorv
