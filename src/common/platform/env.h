// Process environment, read and written as Unicode text.
//
// Every read, write and child-process start takes env_lock(): on POSIX,
// setenv racing with getenv or a spawn on another thread is undefined
// behaviour, and the scenario program changes QOR_HOME while other threads run.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include <qor/env_value.h>
#include <qor/error.h>

namespace qor::platform {

using qor::EnvKind;
using qor::EnvValue;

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
