/*
 * Writes single lines to standard error or standard output directly with write, bypassing stdio
 * and its buffering.
 */
#include "tessil/log.h"

#include <string>
#include <unistd.h>

namespace tessil {

static void write_line(int fd, std::string_view line) {
    // Line and newline share one buffer, so one write can carry both and other threads' output is
    // less likely to split them.
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    const char* data = buffer.data();
    size_t left = buffer.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void log_error_line(std::string_view line) {
    write_line(STDERR_FILENO, line);
}

void log_output_line(std::string_view line) {
    write_line(STDOUT_FILENO, line);
}

} // namespace tessil
