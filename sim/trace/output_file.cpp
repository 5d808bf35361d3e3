/*
 * Carries bytes from stream_ through Buffer to write_out, and settles at the end whether the new
 * file takes its place. finish() empties the buffer and closes the descriptor; close() runs it
 * first, then renames or unlinks the temporary. Write errors do not travel back through the
 * stream: fail() keeps the first one in error_, and write_out then drops what follows. Files with
 * a temporary are linked into one static list, which the signal handler walks.
 */
#include "sim/trace/output_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace gcsim {

namespace {
constexpr std::size_t kBufferBytes = 64 * 1024;

// Blocks every signal for its lifetime: the list of temporaries changes only then, so a handler
// reading it never finds it half-changed, and a file is never made or put in place unlisted.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  // Puts back the earlier mask rather than unblocking everything; signals that arrived meanwhile
  // are delivered now.
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};
}  // namespace

OutputFile* OutputFile::first_pending_ = nullptr;

void OutputFile::remove_temporaries() {
  for (const OutputFile* f = first_pending_; f != nullptr; f = f->next_pending_) ::unlink(f->temp_.c_str());
}

void OutputFile::forget_temporary() {
  if (!pending_) return;
  (prev_pending_ != nullptr ? prev_pending_->next_pending_ : first_pending_) = next_pending_;
  if (next_pending_ != nullptr) next_pending_->prev_pending_ = prev_pending_;
  prev_pending_ = next_pending_ = nullptr;
  pending_ = false;
}

OutputFile::Buffer::Buffer(OutputFile& owner) : owner_(owner), buf_(kBufferBytes) {
  setp(buf_.data(), buf_.data() + buf_.size());
}

int OutputFile::Buffer::sync() {
  owner_.write_out(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  setp(buf_.data(), buf_.data() + buf_.size());
  return 0;  // a lost write is the owner's error, not the stream's: callers check close()
}

void OutputFile::Buffer::release() {
  sync();
  // Swapping with an empty vector frees the memory, which clear() would not. The empty put area
  // then sends later characters to overflow(), which refuses them.
  std::vector<char>().swap(buf_);
  setp(nullptr, nullptr);
}

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c) {
  if (buf_.empty()) return traits_type::eof();  // finished: nothing more goes in
  sync();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize OutputFile::Buffer::xsputn(const char* s, std::streamsize n) {
  if (buf_.empty()) return 0;
  // Held bytes go out first to keep the order. With 60000 held, 10000 more are copied into the
  // emptied buffer, while 70000 are written directly.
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
  auto refuse = [this](int err) {
    throw OutputError("cannot open the " + what_ + " '" + path_ + "': " + std::strerror(err));
  };
  struct stat st {};
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) refuse(EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    // Non-blocking applies to the open alone: the flag is cleared next, so that later writes wait
    // for room instead of failing with EAGAIN.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) refuse(errno);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return;
  }
  place_ = path_;
  if (exists) {
    // Renaming over a symbolic link would replace the link itself, so the file it leads to becomes
    // the target.
    if (char* real = ::realpath(path_.c_str(), nullptr)) {
      place_ = real;
      std::free(real);
    }
    // rename() needs rights on the folder, not on the old file; without this check a read-only
    // file would be replaced.
    if (::access(place_.c_str(), W_OK) != 0) refuse(errno);
  }
  const std::size_t slash = place_.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  // "out/a.vcd" becomes "out/.a.vcd.XXXXXX". Staying in the folder matters because rename() cannot
  // cross file systems.
  temp_ = place_.substr(0, name) + "." + place_.substr(name) + ".XXXXXX";
  {
    const SignalsHeld held;
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ >= 0) {
      next_pending_ = first_pending_;
      if (first_pending_ != nullptr) first_pending_->prev_pending_ = this;
      first_pending_ = this;
      pending_ = true;
    }
  }
  if (fd_ < 0) {
    temp_.clear();
    refuse(errno);
  }
  // The new file gets the old one's permissions, or those a new file gets here.
  mode_t mode = st.st_mode & 07777;
  if (!exists) {
    // The mask can be read only by setting it, hence the pair of calls. A mask of 022 gives 0644,
    // where mkostemp made the file 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
  if (closed_) return;
  if (fd_ >= 0) ::close(fd_);
  const SignalsHeld held;
  // Also reached after finish() without close(): the descriptor is gone by then, but the temporary
  // still exists.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  forget_temporary();
}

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
      // A write of zero bytes sets no errno, so a reason is supplied; looping on would never end.
      fail("write", k < 0 ? errno : ENOSPC);
      return;
    }
    written_ += static_cast<std::uint64_t>(k);
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

bool OutputFile::flush() {
  if (!finished_) stream_.flush();
  return ok();
}

bool OutputFile::finish() {
  if (finished_) return ok();
  stream_.flush();
  // Must come before the descriptor is closed, because releasing the buffer still writes what it
  // holds.
  buf_.release();
  finished_ = true;
  if (fd_ >= 0 && ::close(fd_) != 0) fail("close", errno);
  fd_ = -1;
  return ok();
}

bool OutputFile::close() {
  if (closed_) return ok();
  finish();
  closed_ = true;
  if (temp_.empty()) return ok();
  const SignalsHeld held;
  if (ok() && ::rename(temp_.c_str(), place_.c_str()) != 0) fail("write", errno);
  // Covers a failed rename as well as an earlier lost write.
  if (!ok()) ::unlink(temp_.c_str());
  forget_temporary();
  return ok();
}

}  // namespace gcsim
