// Puts a "tc" first on PATH that turns the CAKE and fq_codel leaf qdiscs,
// which the test machine's kernel may lack, into pfifo (the HTB classes
// above them do the shaping either way), in single commands and in batches
// ("tc -batch -"). The process's PATH is restored when the object dies; no
// other thread may start programs meanwhile with a PATH of its own.
#pragma once

#include <string>

#include "support/temp_dir.hpp"

namespace qv::test {

class LeafQdiscFallback {
 public:
  LeafQdiscFallback();
  ~LeafQdiscFallback();
  LeafQdiscFallback(const LeafQdiscFallback&) = delete;
  LeafQdiscFallback& operator=(const LeafQdiscFallback&) = delete;

 private:
  TempDir dir_;
  std::string old_path_;
};

}  // namespace qv::test
