// Whose the owlery's files are. A spool is read, a spool written and the
// registry written only where every folder and file on the way, from the
// owlery down, is the user's own and writable by nobody else (links
// followed: a perch that is a link into another user's folder is that
// user's). What the user owns and others may only read (a home made before
// the tool made its files private) is made the user's alone on the way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qor {

struct StoreCustody {
  // One line per folder or file made private: "made private: PATH (mode 0755 -> 0700)".
  std::vector<std::string> made_private;
  // The first path that may not be trusted, why and its fix: "PATH: owned
  // by uid 1001, not by this user (fix: mv ...)". Nothing: all may be trusted.
  std::optional<std::string> untrusted;
  bool trusted() const { return !untrusted; }
};

// The folders from the owlery down to the perch and the perch's files
// (spool.db and its -wal and -shm, the marker, the drain lock), those that
// are there. `make_private`: see the file's comment; without it nothing is
// changed (the doctor).
StoreCustody perch_custody(const std::filesystem::path& owlery, const std::filesystem::path& perch,
                           bool make_private);

// The owlery and the registry with its -wal and -shm, those that are there.
StoreCustody registry_custody(const std::filesystem::path& owlery, bool make_private);

}  // namespace qor
