/*
 * Reads and changes the process environment under one shared lock: readers hold it shared, while
 * setting and removing hold it exclusively. Names are validated before the lock is taken, and a
 * value that is not UTF-8 is returned escaped and marked as such.
 */
#include "common/platform/env.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "common/platform/posix/os_error.h"
#include <qor/utf8.h>

namespace qor::platform {

EnvValue env_get(std::string_view name) {
  if (!valid_env_name(name)) return {};
  std::string key(name);
  std::string raw;
  {
    std::shared_lock hold(env_lock());
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return {};
    raw = value;  // copied under the lock: the storage may go with the next setenv
  }
  if (utf8_valid(raw)) return {EnvKind::Present, std::move(raw)};
  return {EnvKind::NotUnicode, escape_invalid_utf8(raw)};
}

IoStatus env_set(std::string_view name, std::string_view value) {
  // setenv takes C strings, so a NUL inside the value would silently cut it short.
  if (!valid_env_name(name) || value.find('\0') != std::string_view::npos) {
    return os_error(EINVAL, "set environment variable " + std::string(name));
  }
  // Copies, because a string_view need not end in the NUL that setenv relies on.
  std::string key(name), text(value);
  std::unique_lock hold(env_lock());
  if (::setenv(key.c_str(), text.c_str(), 1) != 0) {
    return last_os_error("set environment variable " + key);
  }
  return {};
}

IoStatus env_remove(std::string_view name) {
  if (!valid_env_name(name)) return os_error(EINVAL, "remove environment variable " + std::string(name));
  std::string key(name);
  std::unique_lock hold(env_lock());
  if (::unsetenv(key.c_str()) != 0) return last_os_error("remove environment variable " + key);
  return {};
}

}  // namespace qor::platform
