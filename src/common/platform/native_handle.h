// Ownership of an OS handle kept as an integer (a descriptor, a SOCKET, a
// HANDLE), closed by `Close` when the owner ends. Internal to the platform layer.
#pragma once

#include <cstdint>
#include <utility>

namespace qor::platform::os {

using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// The one "nothing held" value of descriptors, sockets and files.
inline bool is_no_handle(NativeHandle h) { return h == kNoHandle; }

// `Empty` says which values hold nothing (Windows handles have two).
template <void (*Close)(NativeHandle), bool (*Empty)(NativeHandle) = &is_no_handle>
class UniqueNative {
 public:
  explicit UniqueNative(NativeHandle h = kNoHandle) : h_(h) {}
  UniqueNative(UniqueNative&& other) noexcept : h_(std::exchange(other.h_, kNoHandle)) {}
  UniqueNative& operator=(UniqueNative&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  UniqueNative(const UniqueNative&) = delete;
  UniqueNative& operator=(const UniqueNative&) = delete;
  ~UniqueNative() { reset(); }
  NativeHandle get() const { return h_; }
  bool valid() const { return !Empty(h_); }
  NativeHandle release() { return std::exchange(h_, kNoHandle); }
  void reset() {
    const NativeHandle held = std::exchange(h_, kNoHandle);
    if (!Empty(held)) Close(held);
  }

 private:
  NativeHandle h_;
};

}  // namespace qor::platform::os
