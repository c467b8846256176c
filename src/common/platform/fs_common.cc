#include "common/platform/fs.h"

namespace qor::platform {

IoError io_error_from(const std::error_code& ec, const std::filesystem::path& path) {
  return IoError{ec.value(),
                 path_to_utf8(path) + ": " + ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
}

}  // namespace qor::platform
