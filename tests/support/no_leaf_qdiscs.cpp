// The leaf-refusing stand-in of tc (no_leaf_qdiscs.hpp).
#include "support/no_leaf_qdiscs.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace qv::test {

namespace {

// A bash script that refuses a single leaf command with exit code 2. In batch mode it reads
// standard input line by line, reports each refused line by its number, and pipes the kept lines
// to the real tc. Each refused line becomes an empty line there, so the real tc's own line numbers
// still match. Without -force, reading stops at the first refused line.
const char* kTc = R"(#!/bin/bash
# Every leaf qdisc kind is unknown; the rest goes to the real tc.
real=/usr/sbin/tc
leaf='^(-[a-z]+ )*qdisc (add|replace) .* (cake|fq_codel|pfifo)( .*)?$'
refuse() { echo "Error: Specified qdisc kind is unknown." >&2; exit 2; }
if [[ " $* " == *" -batch "* ]]; then
  # As tc does: each refused line is reported as "Command failed -:<n>";
  # without -force the lines before the first refused one take effect and
  # the rest do not, with -force every other line takes effect.
  force=0
  [[ " $* " == *" -force "* ]] && force=1
  before="" n=0 failed=0
  while IFS= read -r line; do
    n=$((n + 1))
    if [[ "$line" =~ $leaf ]]; then
      echo "Error: Specified qdisc kind is unknown." >&2
      echo "Command failed -:$n" >&2
      failed=1
      if [[ $force = 0 ]]; then
        [[ -n "$before" ]] && printf '%s' "$before" | "$real" "$@"
        exit 1
      fi
      before+=$'\n'  # keeps the real tc's line numbers
      continue
    fi
    before+="$line"$'\n'
  done
  printf '%s' "$before" | "$real" "$@" || exit 1
  exit $failed
fi
[[ "$*" =~ $leaf ]] && refuse
exec "$real" "$@"
)";

}  // namespace

NoLeafQdiscs::NoLeafQdiscs() {
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  // Writing the script with 0755 permissions lets a PATH lookup run it, and putting its folder
  // ahead of the old PATH makes it the first tc found. If PATH was unset, the default list stands
  // in for it, so the real tc stays reachable from the script.
  std::string tc = dir_.Write("tc", kTc);
  chmod(tc.c_str(), 0755);
  setenv("PATH", (dir_.str() + ":" + old_path_).c_str(), 1);
}

NoLeafQdiscs::~NoLeafQdiscs() { setenv("PATH", old_path_.c_str(), 1); }

}  // namespace qv::test
