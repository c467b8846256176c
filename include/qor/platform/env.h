// Process environment, read and written as Unicode text.
//
// Every read, write and child-process start takes env_lock(): on POSIX,
// setenv racing with getenv or a spawn on another thread is undefined
// behaviour, and the scenario program changes QOR_HOME while other threads run.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include <qor/error.h>

namespace qor::platform {

enum class EnvKind {
  Absent,      // the variable is not set
  NotUnicode,  // set, but not valid Unicode (Windows: unpaired surrogate; POSIX: not UTF-8)
  Present,     // set to valid Unicode text
};

struct EnvValue {
  EnvKind kind = EnvKind::Absent;
  // Present: the value as UTF-8. NotUnicode: a printable form of the raw value,
  // with the offending units escaped (\xFF on POSIX, \u{d800} on Windows).
  std::string text;
};

// The process-wide reader-writer lock around the environment. Readers: env_get
// and child-process starts. Writers: env_set and env_remove.
std::shared_mutex& env_lock();

// True for a name the environment can hold: not empty, no '=' and no NUL.
bool valid_env_name(std::string_view name);

// Reads one variable by exact name.
EnvValue env_get(std::string_view name);

// Sets a variable to UTF-8 text. Fails for a name that is empty or holds '='.
IoStatus env_set(std::string_view name, std::string_view value);

// Removes a variable; removing an absent variable succeeds.
IoStatus env_remove(std::string_view name);

}  // namespace qor::platform
