// The tool's home directory and the owlery inside it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <qor/env_value.h>
#include <qor/error.h>

namespace qor {

// Which set of rules finds the default home.
//  Windows: <LOCALAPPDATA>\qor, else <USERPROFILE>\AppData\Local\qor.
//  Posix:   $XDG_DATA_HOME/qor when that is an absolute path, else $HOME/.local/share/qor.
// A usable QOR_HOME (present, valid Unicode, not empty) wins under both.
enum class HomeRules { Windows, Posix };

// Reads one environment variable: the process's own, or any other source of
// variables a caller hands in (the rules of one platform applied to another's
// values).
using EnvLookup = std::function<EnvValue(std::string_view name)>;

// Where the home is, as UTF-8 path text, and the fatal message to use when
// that directory can be neither found nor created.
struct HomeChoice {
  std::string path;
  std::string failure_message;
  std::string source;  // the variable that gave it: QOR_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME
};

// The rules of the platform this program runs on.
HomeRules platform_home_rules();

// Picks the home path by the given rules. Throws FatalError when no variable
// names a usable base.
HomeChoice resolve_home(HomeRules rules, const EnvLookup& env);

// Appends one path component to path text: a separator is inserted unless the
// text is empty or already ends in one ('\' or '/' for Windows, '/' for POSIX).
std::string join_component(HomeRules rules, std::string base, std::string_view component);

// The home directory, resolved afresh from the environment at every call and
// created (with its missing ancestors) when nothing is there. Throws
// FatalError when it can be neither found nor created.
std::filesystem::path qor_home();

// The home directory as the environment names it now, without creating
// anything: for readers that must leave the user's files as they are. Throws
// FatalError when no variable names a usable base.
std::filesystem::path qor_home_path();

// <home>/owlery, created when missing. Throws FatalError
// ("Failed to create owlery directory: ...") when it cannot be created.
std::filesystem::path owlery_dir();

// <home>/owlery for a given home; creates nothing.
std::filesystem::path owlery_path_in(const std::filesystem::path& home);

// Makes sure a directory exists: when its metadata cannot be read it is
// created with every missing ancestor. Shared by the home, the owlery and the
// perches.
IoStatus ensure_directory(const std::filesystem::path& path);

}  // namespace qor
