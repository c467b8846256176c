// Ownership of an OS handle kept as an integer (a descriptor, a SOCKET, a
// HANDLE), closed by `Close` when the owner ends. Internal to the platform layer.
#pragma once

#include <cstdint>
#include <utility>

namespace qor::platform::os {

using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

template <void (*Close)(NativeHandle)>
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
  NativeHandle release() { return std::exchange(h_, kNoHandle); }
  void reset() {
    if (h_ != kNoHandle) Close(std::exchange(h_, kNoHandle));
  }

 private:
  NativeHandle h_;
};

}  // namespace qor::platform::os
