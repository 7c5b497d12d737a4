// The private tmpfs of disk-full tests (private_tmpfs.hpp).
#include "support/private_tmpfs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace qv::test {

Status RunOnPrivateTmpfs(uint64_t bytes, const std::function<void()>& fn) {
  Status result;
  // unshare acts on the calling thread only. A fresh thread keeps the new mount namespace away
  // from the rest of the process, and join makes fn's work and `result` complete before it is
  // returned.
  std::thread t([&] {
    auto fail = [&](const char* what) { result = Status::Error(std::string(what) + ": " + std::strerror(errno)); };
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare mount namespace");
    // Making every mount private, recursively from "/", stops the tmpfs mount from propagating
    // back into the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make mounts private");
    const std::string where = std::filesystem::temp_directory_path().string();
    // The option string takes the byte count directly: 1048576 gives "size=1048576,mode=1777", a
    // world-writable, sticky folder.
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=1777";
    if (::mount("qvtest-tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
      return fail("mount tmpfs");
    fn();
  });
  t.join();
  return result;
}

Result<std::string> FillDisk(const std::string& dir) {
  const std::string path = dir + "/filler";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  static const std::string chunk(4096, 'f');
  // Big pieces first, then single bytes, until not one more byte fits.
  for (size_t piece : {chunk.size(), size_t{1}}) {
    while (true) {
      ssize_t n = ::write(fd, chunk.data(), piece);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      // Any other write error closes the file and reports that error. The errno is kept because
      // close may change it.
      if (n < 0 && errno != ENOSPC) {
        const int e = errno;
        ::close(fd);
        return Status::Error("write " + path + ": " + std::strerror(e));
      }
      break;
    }
  }
  ::close(fd);
  return path;
}

}  // namespace qv::test
