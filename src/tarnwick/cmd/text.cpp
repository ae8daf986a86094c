// Quoting, padding and output helpers.
#include "tarnwick/cmd/text.hpp"

#include <cerrno>
#include <cstdio>
#include <streambuf>

#include "platform/base/error.hpp"
#include "platform/base/go_quote.hpp"
#include "platform/base/utf8.hpp"

namespace cmd {

std::string quote(std::string_view s) { return base::goQuote(s); }

std::string shown(std::string_view s) {
  // Quotes and backslashes are harmless on a terminal; every other escape is longer than what it
  // stands for, so a length that only grew by those means nothing else needed escaping.
  std::size_t harmless = 0;
  for (char c : s) harmless += (c == '"' || c == '\\') ? 1 : 0;
  std::string quoted = quote(s);
  return quoted.size() == s.size() + 2 + harmless ? std::string(s) : quoted;
}

std::string padRight(std::string_view s, std::size_t width) {
  const std::size_t chars = base::runeCount(s);
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

namespace {

class WriteOutBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writeOut(std::string_view(s, static_cast<std::size_t>(n)));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char one = traits_type::to_char_type(c);
      writeOut(std::string_view(&one, 1));
    }
    return traits_type::not_eof(c);
  }
};

class WriteOutStream : public std::ostream {
 public:
  WriteOutStream() : std::ostream(nullptr) {
    rdbuf(&buffer_);
    // An exception from the buffer is passed on only when badbit is among these.
    exceptions(std::ios::badbit);
  }

 private:
  WriteOutBuffer buffer_;
};

}  // namespace

OutputError::OutputError(int errnoValue) : std::system_error(base::systemError(errnoValue, "write standard output")) {}

void writeOut(std::string_view s) {
  if (s.empty()) return;
  errno = 0;
  if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) throw OutputError(errno != 0 ? errno : EIO);
}

void flushOut() {
  errno = 0;
  if (std::fflush(stdout) != 0) throw OutputError(errno != 0 ? errno : EIO);
  if (std::ferror(stdout)) throw OutputError(EIO);
}

std::ostream& outStream() {
  static WriteOutStream stream;
  return stream;
}

}  // namespace cmd
