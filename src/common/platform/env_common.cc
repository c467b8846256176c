/*
 * Supplies the process's single environment lock and a variable-name check.
 */
#include "common/platform/env.h"

namespace qor::platform {

std::shared_mutex& env_lock() {
  // Constructed on first use, thread-safely, even during static initialisation.
  static std::shared_mutex lock;
  return lock;
}

bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace qor::platform
