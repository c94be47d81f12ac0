#pragma once
// What the routes ask of the managed program: the work of the start, stop and
// logs routes. The service's implementation is Supervisor (supervisor.h);
// route tests substitute a fake. Implementations are thread-safe and may block.

#include <memory>
#include <string>
#include <string_view>

namespace orvani::hub {

class ProgramControl {
 public:
  // The start route's reply text: empty when the program at `path` was
  // started with `arg`; the refusal text when the file's digest is not
  // `expected_digest`; otherwise the launch failure text.
  virtual std::string handle_start(std::string_view path, std::string_view arg, std::string_view expected_digest) = 0;
  // Ends the managed program and what it started; the stop route's reply
  // text: always empty.
  virtual std::string stop_process() = 0;
  // The logs route's reply text: the log's entries joined by line feeds,
  // never null. Requests that read an unchanged log share one text.
  virtual std::shared_ptr<const std::string> read_logs() const = 0;

 protected:
  ~ProgramControl() = default;
};

}  // namespace orvani::hub
