// Saving the sync settings through a given OS (its file primitives):
// internal, never installed; save_sync_settings goes through the OS itself.
#pragma once

#include <qor/sync_settings.h>

namespace qor {

namespace platform {
class Env;
}  // namespace platform

IoStatus save_sync_settings(const SyncSettings& settings, platform::Env& env);

}  // namespace qor
