/*
 * Decides before a run whether the outputs named by its options may and can be written, creating
 * nothing itself. check_outputs takes the paths from output_paths, reduces each to a FileIdentity
 * and enters it in one map that already holds the firmware and the standard streams. A clash then
 * shows as an entry that is already there, and the first problem found is the one returned.
 */
#include "sim/cli/output_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

namespace gcsim {

namespace {

// What a path is once links are followed: an existing file by its device and inode, a file yet to
// be made by its folder's and its own name.
struct FileIdentity {
  // For a file yet to be made, dev and ino are those of its folder, and the name keeps it apart
  // from its neighbours and from the folder itself.
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // empty for an existing file
  bool operator<(const FileIdentity& o) const { return std::tie(dev, ino, name) < std::tie(o.dev, o.ino, o.name); }
  bool operator==(const FileIdentity& o) const { return dev == o.dev && ino == o.ino && name == o.name; }
};

std::optional<FileIdentity> existing(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino, {}}; }

std::optional<FileIdentity> identity_of_fd(int fd) {
  struct stat st {};
  // A descriptor that is closed has no identity, so nothing is reserved for it.
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return existing(st);
}

std::optional<FileIdentity> identity_of_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return existing(st);
}

// Null means the kind is acceptable; pipes and character devices are among those that pass.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return nullptr;
}

}  // namespace

// The order matters for messages: of two options naming one file, the later in this list is
// refused and the earlier is named as its owner.
std::vector<OutputPath> output_paths(const SimOptions& opt) {
  std::vector<OutputPath> out;
  if (opt.vcd) out.push_back({"--vcd", "waveform", *opt.vcd});
  if (opt.trace) out.push_back({"--trace", "access trace", *opt.trace});
  if (opt.json && *opt.json != "-") out.push_back({"--json", "timeline", *opt.json});
  if (opt.plot) out.push_back({"--plot", "plot", *opt.plot});
  if (opt.screenshot) {
    out.push_back({"--screenshot", "screenshot", *opt.screenshot});
    for (Picos t : opt.screenshot_at)
      out.push_back({"--screenshot-at " + format_seconds(t), "screenshot", screenshot_path(*opt.screenshot, t)});
  }
  return out;
}

std::optional<OutputRefusal> check_outputs(const SimOptions& opt) {
  auto refuse = [](std::string message) { return OutputRefusal{kExitUsage, std::move(message)}; };
  // If this lookup fails, the empty value equals no identity and nothing is exempt.
  const std::optional<FileIdentity> null_device = identity_of_path("/dev/null");
  // What no output may be, and what each output already is.
  std::map<FileIdentity, std::string> taken;
  if (auto fw = identity_of_path(opt.firmware)) taken[*fw] = "the firmware '" + opt.firmware + "'";
  const bool json_out = opt.json && *opt.json == "-";
  // Both streams often lead to the same terminal; emplace keeps the first entry, so it stays
  // described as standard output.
  for (int fd : {1, 2})
    if (auto id = identity_of_fd(fd); id && id != null_device)
      taken.emplace(*id, fd == 1 ? (json_out ? "standard output (where --json - writes)" : "standard output")
                                 : "standard error");
  for (const OutputPath& o : output_paths(opt)) {
    const std::string head = o.option + ": '" + o.path + "'";
    FileIdentity id;
    struct stat st {};
    if (::stat(o.path.c_str(), &st) == 0) {
      if (const char* kind = kind_of(st.st_mode)) return refuse(head + " is " + kind + ", not a file");
      // errno here is the one left by access, whose failure is what brings control to the return.
      if (S_ISREG(st.st_mode) && ::access(o.path.c_str(), W_OK) != 0)
        return OutputRefusal{kExitOutput,
                             "cannot open the " + o.role + " '" + o.path + "': " + std::strerror(errno)};
      id = *existing(st);
      // Skipped before it enters the map, so that several outputs can share it.
      if (id == null_device) continue;
    } else if (::lstat(o.path.c_str(), &st) == 0) {
      return refuse(head + " is a symbolic link to nothing");
    } else {
      const std::size_t slash = o.path.rfind('/');
      // The slash is kept so that "/x" gives the folder "/" and not an empty path.
      const std::string dir = slash == std::string::npos ? "." : o.path.substr(0, slash + 1);
      struct stat d {};
      // A path that exists but is no directory sets no errno; the zero left here lets ENOTDIR be
      // reported for it.
      errno = 0;
      // Making a new entry needs both write and search permission on the folder.
      if (::stat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || ::access(dir.c_str(), W_OK | X_OK) != 0) {
        const int err = errno != 0 ? errno : ENOTDIR;
        return OutputRefusal{kExitOutput, "cannot open the " + o.role + " '" + o.path + "': " + std::strerror(err)};
      }
      id = FileIdentity{d.st_dev, d.st_ino, o.path.substr(slash == std::string::npos ? 0 : slash + 1)};
    }
    // "x.svg" and "./x.svg" both give the current folder's inode with the name "x.svg", so the
    // second insertion fails and `at` points to the first owner's description.
    auto [at, fresh] = taken.emplace(id, "the file of " + o.option + " '" + o.path + "'");
    if (!fresh) return refuse(head + " is " + at->second + " (each output needs a file of its own)");
  }
  return std::nullopt;
}

}  // namespace gcsim
