// The machine identity; see machine_identity.hpp.
#include "network/remote/machine_identity.hpp"

#include <fstream>
#include <sstream>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "identity/identity.hpp"

namespace qv {
namespace {

std::string TrimmedFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(Trim(ss.str()));
}

// "/etc/quelvano/machine-id" gives "/etc/quelvano", "/x" gives "/" and a bare name gives ".".
std::string IdentityDirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Failures are ignored: the value is used all the same.
void Keep(const std::string& path, const std::string& uuid) {
  if (!MakeDirs(IdentityDirOf(path), 0755).ok()) return;
  (void)ReplaceFile(path, uuid + "\n", 0644);
}

}  // namespace

std::string MachineIdentity::NewUUID() { return GenerateUUID(); }

std::string MachineIdentity::Get(const std::string& configured) {
  // Both file reads come before the lock, so once the identity file exists no call waits on
  // another.
  if (!configured.empty()) return configured;
  if (std::string v = TrimmedFile(paths_.file); !v.empty()) return v;
  if (std::string v = TrimmedFile(paths_.system_file); !v.empty()) return v;
  // The lock makes concurrent first calls share one made value instead of each generating and
  // logging its own.
  std::lock_guard l(mu_);
  if (made_.empty()) {
    made_ = NewUUID();
    log::Info("heartbeat: generated new machine UUID", {{"uuid", made_}});
  }
  // Written on every call that gets this far, so a file that could not be written before is tried
  // again at the next heartbeat.
  Keep(paths_.file, made_);
  return made_;
}

}  // namespace qv
