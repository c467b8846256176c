// Whose the owlery's files are. A spool is read, a spool written and the
// registry written only where nothing on the way, from the owlery down,
// could have been written by another user: owned by the user, writable by
// nobody else, and no link into another user's folder (a link is judged by
// what it leads to). A file of the user's own of the wrong kind is no
// question of trust. What the user owns and others may only read (a home
// made before the tool made its files private) is made the user's alone on
// the way, never through a link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qor {

struct StoreCustody {
  // One line per folder or file made private: "made private: PATH (mode 0755 -> 0700)".
  std::vector<std::string> made_private;
  // What is wrong with a best-effort file (the marker), which stops nothing:
  // "PATH: a FIFO, not a regular file (fix: ...)".
  std::vector<std::string> notes;
  // The first path that may not be trusted, why and its fix: "PATH: owned
  // by uid 1001, not by this user (fix: mv ...)". Nothing: all may be trusted.
  std::optional<std::string> untrusted;
  bool trusted() const { return !untrusted; }
  // The first required file of the user's own that cannot serve as it is
  // (a folder or a FIFO at the spool's name, a store with other names):
  // no question of trust, but the store is not used. "PATH: a FIFO, not a
  // regular file (fix: ...)".
  std::optional<std::string> unusable;
  // The folder judged last (the perch, or the owlery for the registry), as
  // its descriptor names it, every link on the way resolved: its stores are
  // opened there, so that what is used is what was judged. Nothing when the
  // walk did not reach it (missing, refused, not a folder).
  std::optional<std::filesystem::path> folder;
};

// What a perch is looked at for: a send writes its spool (the drain lock is
// not its business), a drain reads it under the lock.
enum class PerchUse { Send, Drain };

// The folders from the owlery down to the perch and the perch's files
// (spool.db and its -wal and -shm, the marker, for a drain the drain lock),
// those that are there. `make_private`: see the file's comment; without it
// nothing is changed (the doctor).
StoreCustody perch_custody(const std::filesystem::path& owlery, const std::filesystem::path& perch,
                           bool make_private, PerchUse use);

// The owlery and the registry with its -wal and -shm, those that are there.
StoreCustody registry_custody(const std::filesystem::path& owlery, bool make_private);

}  // namespace qor
