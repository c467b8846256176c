// A program's standard streams as a channel to the process that reads and
// writes them: whether standard output's reader is still there, and
// standard input read a line at a time.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <qor/stop.h>

namespace qor::platform {

// Whether standard output is a pipe, whose reader can go away (a terminal
// or a file has none to lose).
bool output_is_pipe();

// Waits until the reader of standard output (a pipe) is gone: true; false
// once `stop` is requested, or at once where the OS gives no notice of it
// (Windows: a write to the pipe fails then, and that ends the listening).
bool wait_output_reader_gone(const StopSource& stop);

// Standard input, read a line at a time on a thread of its own until it
// ends. Each line goes to `on_line` without its line feed (nor a carriage
// return before it), cut to kMaxLineBytes; `on_end` is called once at its
// end, a read error, or when no thread could be started. Ending this ends
// the reading.
class InputLines {
 public:
  static constexpr std::size_t kMaxLineBytes = 4096;
  InputLines(std::function<void(std::string_view)> on_line, std::function<void()> on_end);
  ~InputLines();
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;

 private:
  struct Reader;
  std::shared_ptr<Reader> reader_;
};

}  // namespace qor::platform
