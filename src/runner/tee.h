// The report's stream with --logfile: every byte goes to the console and to
// the log file. A log file that fails (a full disk) never silences the
// console: its failure is only remembered, for the runner to report.
#pragma once

#include <streambuf>

namespace qor::runner {

class TeeBuffer : public std::streambuf {
 public:
  TeeBuffer(std::streambuf* console, std::streambuf* log) : console_(console), log_(log) {}

  bool log_failed() const { return log_failed_; }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (!log_failed_ && log_->sputc(static_cast<char>(c)) == traits_type::eof()) log_failed_ = true;
    return console_->sputc(static_cast<char>(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!log_failed_ && log_->sputn(s, n) != n) log_failed_ = true;
    return console_->sputn(s, n);
  }
  int sync() override {
    if (!log_failed_ && log_->pubsync() != 0) log_failed_ = true;
    return console_->pubsync();
  }

 private:
  std::streambuf* console_;
  std::streambuf* log_;
  bool log_failed_ = false;
};

}  // namespace qor::runner
