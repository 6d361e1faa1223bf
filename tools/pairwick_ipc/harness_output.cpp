#include "pairwick_ipc/harness_output.h"

#include <cerrno>
#include <string>
#include <unistd.h>

#include "tessil/fd.h"

namespace pairwick::ipc {

void HarnessOutput::write_ok(const tessil::Json& id, std::string_view value) {
    // The same bytes as the line written as one JSON value, with the reply's text spliced in.
    std::string text = "{\"id\":";
    text += id.dump(-1, ' ', false, tessil::Json::error_handler_t::replace);
    text += ",\"ok\":";
    text += value;
    text += '}';
    write_text(std::move(text));
}

void HarnessOutput::write_err(const tessil::Json& id, std::string_view text) {
    write_line(tessil::Json{{"id", id}, {"err", std::string(text)}});
}

tessil::ErrorOr<void> HarnessOutput::emit(std::string_view event, const tessil::Json& payload) {
    tessil::Json line{{"event", std::string(event)}, {"payload", payload}};
    try {
        (void)line.dump();
    } catch (const tessil::Json::exception& error) {
        // As the window: a payload that is not valid JSON text is the emitter's error.
        return tessil::Error(error.what());
    }
    write_line(line);
    return {};
}

void HarnessOutput::write_line(const tessil::Json& line) {
    write_text(line.dump(-1, ' ', false, tessil::Json::error_handler_t::replace));
}

void HarnessOutput::write_text(std::string text) {
    text += '\n';
    std::lock_guard lock(m_mutex);
    // A failed write means the reader went away: nothing left to tell.
    (void)tessil::write_all(m_fd, text);
}

} // namespace pairwick::ipc
