#include <qor/custody.h>

#include <qor/registry.h>
#include <qor/spool.h>

#include "common/platform/fs.h"

namespace qor {

namespace fs = std::filesystem;

namespace {

struct StorePath {
  fs::path path;
  bool directory;
};

// The owlery, each folder below it down to the perch, then the perch's files.
std::vector<StorePath> perch_paths(const fs::path& owlery, const fs::path& perch) {
  std::vector<StorePath> paths = {{owlery, true}};
  fs::path at = owlery;
  for (const fs::path& part : perch.lexically_relative(owlery)) {
    if (part.empty() || part == ".") continue;
    at /= part;
    paths.push_back({at, true});
  }
  const std::string spool = platform::path_to_utf8(spool_file(perch));
  for (const fs::path& file : {spool_file(perch), platform::path_from_utf8(spool + "-wal"),
                               platform::path_from_utf8(spool + "-shm"), marker_file(perch), drain_lock_file(perch)}) {
    paths.push_back({file, false});
  }
  return paths;
}

std::vector<StorePath> registry_paths(const fs::path& owlery) {
  const std::string registry = platform::path_to_utf8(registry_file(owlery));
  return {{owlery, true},
          {registry_file(owlery), false},
          {platform::path_from_utf8(registry + "-wal"), false},
          {platform::path_from_utf8(registry + "-shm"), false}};
}

std::string finding(const fs::path& path, const platform::Custody& c) {
  return platform::path_to_utf8(path) + ": " + c.detail + (c.fix.empty() ? "" : " (fix: " + c.fix + ")");
}

// Walks the paths in order and stops at the first that may not be trusted:
// what lies below it is not looked at, nor changed.
StoreCustody judge(const std::vector<StorePath>& paths, bool make_private) {
  StoreCustody custody;
  for (const StorePath& p : paths) {
    const platform::Custody c = platform::custody_of(p.path, p.directory, make_private);
    if (c.kind == platform::Custody::Kind::Untrusted) {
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

StoreCustody perch_custody(const fs::path& owlery, const fs::path& perch, bool make_private) {
  return judge(perch_paths(owlery, perch), make_private);
}

StoreCustody registry_custody(const fs::path& owlery, bool make_private) {
  return judge(registry_paths(owlery), make_private);
}

}  // namespace qor
