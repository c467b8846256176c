#include "common/custody.h"

#include "common/registry_store.h"
#include "common/spool_store.h"

#include "common/platform/fs.h"

namespace qor {

namespace fs = std::filesystem;

namespace {

// How a path's verdict counts. A required one must be the user's own for
// the store to be read or written. A best-effort one (the marker) never
// stops anything: what is wrong with it is told, and it is never written
// through.
enum class Role { Required, BestEffort };

struct StorePath {
  fs::path path;
  bool directory;
  Role role;
};

// The owlery, each folder below it down to the perch, then the perch's
// files: the spool and its side files, the marker, and for a drain its lock.
std::vector<StorePath> perch_paths(const fs::path& owlery, const fs::path& perch, PerchUse use) {
  std::vector<StorePath> paths = {{owlery, true, Role::Required}};
  fs::path at = owlery;
  for (const fs::path& part : perch.lexically_relative(owlery)) {
    if (part.empty() || part == ".") continue;
    at /= part;
    paths.push_back({at, true, Role::Required});
  }
  const std::string spool = platform::path_to_utf8(spool_file(perch));
  for (const fs::path& file :
       {spool_file(perch), platform::path_from_utf8(spool + "-wal"), platform::path_from_utf8(spool + "-shm")}) {
    paths.push_back({file, false, Role::Required});
  }
  paths.push_back({marker_file(perch), false, Role::BestEffort});
  // Whoever else could write the lock could hold every drain off: a drain
  // needs it to be the user's. A sender never touches it.
  if (use == PerchUse::Drain) paths.push_back({drain_lock_file(perch), false, Role::Required});
  return paths;
}

std::vector<StorePath> registry_paths(const fs::path& owlery) {
  const std::string registry = platform::path_to_utf8(registry_file(owlery));
  return {{owlery, true, Role::Required},
          {registry_file(owlery), false, Role::Required},
          {platform::path_from_utf8(registry + "-wal"), false, Role::Required},
          {platform::path_from_utf8(registry + "-shm"), false, Role::Required}};
}

std::string finding(const fs::path& path, const platform::Custody& c) {
  return platform::path_to_utf8(path) + ": " + c.detail + (c.fix.empty() ? "" : " (fix: " + c.fix + ")");
}

// Walks the paths in order and stops at the first required one that may
// not be trusted: what lies below it is not looked at, nor changed. A file
// of the user's of the wrong kind is no question of trust: the operation
// meets it and says so itself.
StoreCustody judge(const std::vector<StorePath>& paths, bool make_private) {
  StoreCustody custody;
  for (const StorePath& p : paths) {
    const platform::Custody c = platform::custody_of(p.path, p.directory, make_private);
    if (p.role == Role::BestEffort) {
      if (c.kind == platform::Custody::Kind::Untrusted || c.kind == platform::Custody::Kind::WrongKind) {
        custody.notes.push_back(finding(p.path, c));
        continue;
      }
    } else if (c.kind == platform::Custody::Kind::Untrusted) {
      custody.untrusted = finding(p.path, c);
      return custody;
    }
    if (c.kind == platform::Custody::Kind::MadePrivate) {
      custody.made_private.push_back("made private: " + platform::path_to_utf8(p.path) + " (" + c.detail + ")");
    }
  }
  return custody;
}

}  // namespace

StoreCustody perch_custody(const fs::path& owlery, const fs::path& perch, bool make_private, PerchUse use) {
  return judge(perch_paths(owlery, perch, use), make_private);
}

StoreCustody registry_custody(const fs::path& owlery, bool make_private) {
  return judge(registry_paths(owlery), make_private);
}

}  // namespace qor
