// Puts a "tc" first on PATH that refuses to add any leaf qdisc (CAKE,
// fq_codel, pfifo) with the kernel's own message for an unknown kind, in
// single commands and in batches ("tc -batch -"); every other command runs
// the real tc. For the one path the kernel itself never takes: no leaf at
// all. The process's PATH is restored when the object dies; no other thread
// may start programs meanwhile with a PATH of its own.
#pragma once

#include <string>

#include "support/temp_dir.hpp"

namespace qv::test {

class NoLeafQdiscs {
 public:
  NoLeafQdiscs();
  ~NoLeafQdiscs();
  NoLeafQdiscs(const NoLeafQdiscs&) = delete;
  NoLeafQdiscs& operator=(const NoLeafQdiscs&) = delete;

 private:
  TempDir dir_;
  std::string old_path_;
};

}  // namespace qv::test
