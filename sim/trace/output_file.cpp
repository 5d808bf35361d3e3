#include "sim/trace/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gcsim {

namespace {
constexpr std::size_t kBufferBytes = 64 * 1024;
}

OutputFile::Buffer::Buffer(OutputFile& owner) : owner_(owner), buf_(kBufferBytes) {
  setp(buf_.data(), buf_.data() + buf_.size());
}

int OutputFile::Buffer::sync() {
  owner_.write_out(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  setp(buf_.data(), buf_.data() + buf_.size());
  return 0;  // a lost write is the owner's error, not the stream's: callers check close()
}

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c) {
  sync();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize OutputFile::Buffer::xsputn(const char* s, std::streamsize n) {
  if (n > epptr() - pptr()) {
    sync();
    if (static_cast<std::size_t>(n) >= buf_.size()) {
      owner_.write_out(s, static_cast<std::size_t>(n));
      return n;
    }
  }
  std::memcpy(pptr(), s, static_cast<std::size_t>(n));
  pbump(static_cast<int>(n));
  return n;
}

OutputFile::OutputFile(std::string path, std::string what)
    : path_(std::move(path)), what_(std::move(what)), buf_(*this), stream_(&buf_) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw OutputError("cannot open the " + what_ + " '" + path_ + "': " + std::strerror(errno));
}

OutputFile::~OutputFile() { close(); }

void OutputFile::fail(const char* action, int err) {
  if (error_.empty())
    error_ = std::string("cannot ") + action + " the " + what_ + " '" + path_ + "': " + std::strerror(err);
}

void OutputFile::write_out(const char* p, std::size_t n) {
  if (!ok() || fd_ < 0) return;
  while (n > 0) {
    ssize_t k = ::write(fd_, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      fail("write", k < 0 ? errno : ENOSPC);
      return;
    }
    written_ += static_cast<std::uint64_t>(k);
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

bool OutputFile::flush() {
  if (!closed_) stream_.flush();
  return ok();
}

bool OutputFile::close() {
  if (closed_) return ok();
  stream_.flush();
  closed_ = true;
  if (fd_ >= 0 && ::close(fd_) != 0) fail("close", errno);
  fd_ = -1;
  return ok();
}

}  // namespace gcsim
