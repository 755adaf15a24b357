/*
 * Copies through one buffer: the length is settled first, from the argument or the source's size,
 * then each block is read at its offset and written out in full before the next read. The sync
 * comes last, after every write has succeeded. A failure throws and leaves the partly written
 * target in place, while the descriptors are closed on the way out.
 */
#include "base/file_copy.hpp"

#include "base/errno_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace rag {

namespace {

constexpr std::size_t kBlock = 1u << 20;

//! Closes the descriptor when it goes out of scope.
class Descriptor {
 public:
  // A throw here means the destructor does not run, so close() never sees a negative descriptor.
  Descriptor(int fd, const std::filesystem::path& path, const char* what) : fd_(fd) {
    if (fd_ < 0) throw_errno(std::string(what) + " " + path.string());
  }
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::optional<std::uint64_t> bytes) {
  const Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC), from, "cannot open");
  const Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), to, "cannot create");
  if (!bytes) {
    struct stat info = {};
    if (::fstat(in.get(), &info) != 0) throw_errno("cannot stat " + from.string());
    // The size is taken once: bytes appended to the source later are not copied.
    bytes = static_cast<std::uint64_t>(info.st_size);
  }
  std::vector<char> block(kBlock);
  for (std::uint64_t done = 0; done < *bytes;) {
    // For 2.5 MiB this asks for 1 MiB, 1 MiB and 0.5 MiB; a short read only moves done by what
    // arrived.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, *bytes - done));
    const ssize_t got = ::pread(in.get(), block.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_errno("cannot read " + from.string());
    if (got == 0) {
      // End of file is no error to pread() and sets no errno, so throw_errno() needs one given.
      errno = EIO;
      throw_errno(from.string() + " ends before byte " + std::to_string(*bytes));
    }
    // write() may take only part of the block; the rest is offered again from where it stopped.
    for (ssize_t written = 0; written < got;) {
      const ssize_t n = ::write(out.get(), block.data() + written, static_cast<std::size_t>(got - written));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno("cannot write " + to.string());
      written += n;
    }
    done += static_cast<std::uint64_t>(got);
  }
  if (::fsync(out.get()) != 0) throw_errno("cannot sync " + to.string());
}

}  // namespace rag
