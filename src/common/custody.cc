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
// The drain lock must be the user's, but what else is wrong with it its
// own open says (the drain then does not run).
enum class Role { Required, BestEffort, Lock };

struct StoreFile {
  std::string name;
  Role role;
};

std::string finding(const fs::path& path, const platform::Custody& c) {
  return platform::path_to_utf8(path) + ": " + c.detail + (c.fix.empty() ? "" : " (fix: " + c.fix + ")");
}

// Walks from the owlery down through `folders` by descriptor, each folder
// judged and then opened relative to the one before, and judges `files` in
// the last one; stops at the first required one that may not be trusted:
// what lies below it is not looked at, nor changed. A file of the user's of
// the wrong kind is no question of trust: the operation meets it and says
// so itself. The folder reached is named by its descriptor, for the stores
// to be opened there.
StoreCustody walk(const fs::path& owlery, const std::vector<std::string>& folders, const std::vector<StoreFile>& files,
                  bool make_private) {
  StoreCustody custody;
  // What one verdict means; false: the walk ends here.
  auto take = [&](const platform::Custody& c, const fs::path& shown, Role role) {
    if (role == Role::BestEffort) {
      if (c.kind == platform::Custody::Kind::Untrusted || c.kind == platform::Custody::Kind::WrongKind) {
        custody.notes.push_back(finding(shown, c));
        return true;
      }
    } else if (c.kind == platform::Custody::Kind::Untrusted) {
      custody.untrusted = finding(shown, c);
      return false;
    } else if (c.kind == platform::Custody::Kind::WrongKind && role == Role::Required) {
      custody.unusable = finding(shown, c);
      return false;
    }
    if (c.kind == platform::Custody::Kind::MadePrivate) {
      custody.made_private.push_back("made private: " + platform::path_to_utf8(shown) + " (" + c.detail + ")");
    }
    return true;
  };
  // The home is its owner's choice, and not judged: the walk starts in it.
  auto home = platform::Folder::open(owlery.parent_path());
  if (!home) return custody;  // nothing there yet: what is made is private from its first byte
  std::optional<platform::Folder> at;
  if (!take(home.value().judge(platform::path_to_utf8(owlery.filename()), true, make_private, &at), owlery,
            Role::Required) ||
      !at) {
    return custody;  // refused, missing, or not a folder: nothing below is judged
  }
  for (const std::string& part : folders) {
    std::optional<platform::Folder> next;
    const fs::path shown = platform::join_path(at->path(), part);
    if (!take(at->judge(part, true, make_private, &next), shown, Role::Required) || !next) return custody;
    at = std::move(next);
  }
  for (const StoreFile& file : files) {
    if (!take(at->judge(file.name, false, make_private), platform::join_path(at->path(), file.name), file.role)) {
      return custody;
    }
  }
  custody.folder = at->real_path();
  return custody;
}

// The folders from the owlery down to the perch.
std::vector<std::string> folders_to(const fs::path& owlery, const fs::path& perch) {
  std::vector<std::string> parts;
  for (const fs::path& part : perch.lexically_relative(owlery)) {
    if (part.empty() || part == ".") continue;
    parts.push_back(platform::path_to_utf8(part));
  }
  return parts;
}

}  // namespace

StoreCustody perch_custody(const fs::path& owlery, const fs::path& perch, bool make_private, PerchUse use) {
  const std::string spool(kSpoolFileName);
  std::vector<StoreFile> files = {
      {spool, Role::Required}, {spool + "-wal", Role::Required}, {spool + "-shm", Role::Required},
      {std::string(kMarkerFileName), Role::BestEffort}};
  // Whoever else could write the lock could hold every drain off: a drain
  // needs it to be the user's. A sender never touches it.
  if (use == PerchUse::Drain) files.push_back({std::string(kDrainLockFileName), Role::Lock});
  return walk(owlery, folders_to(owlery, perch), files, make_private);
}

StoreCustody registry_custody(const fs::path& owlery, bool make_private) {
  const std::string registry(kRegistryFileName);
  return walk(owlery, {},
              {{registry, Role::Required}, {registry + "-wal", Role::Required}, {registry + "-shm", Role::Required}},
              make_private);
}

}  // namespace qor
