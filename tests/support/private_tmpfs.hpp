// A small tmpfs over the temporary folder, seen only by one thread and the
// threads it starts: for tests of a disk that fills up.
//
// RunOnPrivateTmpfs starts a thread, gives it a mount namespace of its own
// (unshare(CLONE_NEWNS), every mount made private), mounts a tmpfs of
// `bytes` over std::filesystem::temp_directory_path() inside it and calls
// fn there; TempDirs, databases and services fn builds live on that tmpfs,
// and so do the threads they start. The rest of the process and the machine
// see nothing: the namespace and the tmpfs go when the thread ends. Needs
// root; returns an error (without calling fn) when a step fails.
//
// FillDisk writes a filler file in `dir` until the file system is full and
// returns its path; removing it frees the space again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/status.hpp"

namespace qv::test {

Status RunOnPrivateTmpfs(uint64_t bytes, const std::function<void()>& fn);

Result<std::string> FillDisk(const std::string& dir);

}  // namespace qv::test
