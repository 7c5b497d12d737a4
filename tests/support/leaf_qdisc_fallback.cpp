// The leaf-qdisc stand-in of tc (leaf_qdisc_fallback.hpp).
#include "support/leaf_qdisc_fallback.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace qv::test {

namespace {

// In a batch, " cake" and the rest of its line, or a trailing " fq_codel", becomes " pfifo". In a
// single command, cake becomes pfifo and every argument after it is dropped, while fq_codel alone
// is swapped.
const char* kTc = R"(#!/bin/bash
# Leaf qdiscs this kernel lacks become pfifo.
real=/usr/sbin/tc
if [[ " $* " == *" -batch "* ]]; then
  sed -E 's/ cake .*$/ pfifo/; s/ fq_codel$/ pfifo/' | exec "$real" "$@"
fi
out=(); skip=0
for a in "$@"; do
  if ((skip)); then continue; fi
  case "$a" in
    cake) out+=(pfifo); skip=1 ;;
    fq_codel) out+=(pfifo) ;;
    *) out+=("$a") ;;
  esac
done
exec "$real" "${out[@]}"
)";

}  // namespace

LeafQdiscFallback::LeafQdiscFallback() {
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  std::string tc = dir_.Write("tc", kTc);
  chmod(tc.c_str(), 0755);
  // The script's directory goes first, so it shadows any other tc on PATH.
  setenv("PATH", (dir_.str() + ":" + old_path_).c_str(), 1);
}

LeafQdiscFallback::~LeafQdiscFallback() { setenv("PATH", old_path_.c_str(), 1); }

}  // namespace qv::test
