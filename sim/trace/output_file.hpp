#pragma once
// One checked writer for every file the board produces (waveform, access trace, JSON timeline),
// so that an output cut short is never reported as success.
//
// The file is opened in the constructor, so a path that cannot be written is refused before a run
// starts, not after an hour of device time. A file (or a path where none is yet) is written under
// a temporary name in the same folder (".NAME.XXXXXX", with the old file's permissions) and
// renamed over the path by close(): until then the old file stays whole, and a run refused or
// killed on the way leaves it so. A file never closed is removed by the destructor. A device
// (/dev/null, a terminal) or a FIFO is written in place; it is opened without waiting, so a FIFO
// that nobody reads is refused at once rather than blocking the run forever.
//
// Bytes go through one buffer to the file descriptor with write(2); the first error (ENOSPC on a
// full disk or /dev/full, EFBIG past RLIMIT_FSIZE, EIO) is kept with its reason and everything
// after it is dropped, since a file with a hole in it is worse than a short one: such a file is
// not put in place. close() says whether every byte arrived; error() is the one line to show the
// user, naming the file and the reason.
//
// A process that ends at a signal without closing its files (a second Ctrl-C while the first is
// being answered) calls remove_temporaries() from its handler, so that no ".NAME.XXXXXX" is left
// behind: every file not yet in its place is unlinked, and the old file at its path stays whole.
// Files are opened and closed on one thread; the list the handler reads changes only while
// signals are blocked, so the handler never sees it half-changed.
//
// A process that writes under a file-size limit must ignore SIGXFSZ, or the kernel ends it at the
// limit instead of failing the write (the command line does this).
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace gcsim {

// "cannot open the waveform 'out.vcd': Permission denied".
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // `what` names the file's role in messages ("waveform", "access trace", "timeline").
  // Throws OutputError when the file cannot be opened for writing.
  OutputFile(std::string path, std::string what);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::ostream& stream() { return stream_; }
  const std::string& path() const { return path_; }

  // Writes the buffered bytes to the file. False once anything has been lost.
  bool flush();
  // Writes the rest and closes the descriptor and frees the buffer, leaving the file under its
  // temporary name until close() (a picture taken during a run waits so for the run's end).
  bool finish();
  // Finishes and puts the file at its path (once; later calls return the same answer). False
  // when anything was lost; the file at the path is then the old one.
  bool close();
  bool ok() const { return error_.empty(); }
  // Empty while nothing is lost; else "cannot write the waveform 'out.vcd': No space left on device".
  const std::string& error() const { return error_; }
  // Bytes the file has received.
  std::uint64_t bytes_written() const { return written_; }

  // Unlinks the temporary file of every OutputFile not yet closed; async-signal-safe (unlink(2)
  // only), for a signal handler that ends the process.
  static void remove_temporaries();

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(OutputFile& owner);
    int sync() override;
    void release();  // writes what is held and frees the buffer; nothing more is taken

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    OutputFile& owner_;
    std::vector<char> buf_;
  };

  void write_out(const char* p, std::size_t n);
  void fail(const char* action, int err);
  void forget_temporary();  // takes the file out of the list remove_temporaries() reads

  // The files whose temporary a signal handler may have to remove.
  static OutputFile* first_pending_;
  OutputFile* prev_pending_ = nullptr;
  OutputFile* next_pending_ = nullptr;
  bool pending_ = false;

  std::string path_, what_, error_;
  std::string place_;  // what close() replaces: the path, or the file a symbolic link there names
  std::string temp_;   // the name written to until close(); empty when writing in place
  int fd_ = -1;
  std::uint64_t written_ = 0;
  bool finished_ = false, closed_ = false;
  Buffer buf_;
  std::ostream stream_;
};

}  // namespace gcsim
