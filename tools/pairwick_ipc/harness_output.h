#pragma once

#include <mutex>
#include <string_view>

#include "ipc/event_sink.h"
#include "tessil/json.h"

namespace pairwick::ipc {

// Standard output of the harness: one JSON line per reply or event, written whole under one
// lock so lines appear in the order they happen and never mix.
class HarnessOutput final : public EventSink {
  public:
    explicit HarnessOutput(int fd) : m_fd(fd) {}

    // `value` is the reply's JSON text, written into the line as it stands.
    void write_ok(const tessil::Json& id, std::string_view value);
    void write_err(const tessil::Json& id, std::string_view text);
    tessil::ErrorOr<void> emit(std::string_view event, const tessil::Json& payload) override;

  private:
    void write_line(const tessil::Json& line);
    void write_text(std::string text);

    std::mutex m_mutex;
    int m_fd;
};

} // namespace pairwick::ipc
