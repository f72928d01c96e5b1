#include "decode_progress.h"

#include <memory>
#include <utility>

#include "platform/registry.h"

DecodeProgress::DecodeProgress(uint32_t frames, std::function<void(uint32_t)> write)
    : frames_(frames), write_(std::move(write)) {}

uint32_t DecodeProgress::ValueAt(uint64_t f, uint32_t frames) {
  return static_cast<uint32_t>(1000.0 * static_cast<double>(f) / frames);
}

std::function<void(uint32_t)> DecodeProgress::RegistryWriter() {
  struct Key {
    plat::HKEY handle = nullptr;
    ~Key() {
      if (handle) plat::RegCloseKey(handle);
    }
  };
  auto key = std::make_shared<Key>();
  return [key](uint32_t value) {
    if (!key->handle &&
        plat::RegCreateKeyExA(plat::HKEY_CURRENT_USER, "Software\\Brannok", 0, "REG_SZ", plat::REG_OPTION_VOLATILE,
                              plat::KEY_ALL_ACCESS, nullptr, &key->handle, nullptr) != plat::ERROR_SUCCESS) {
      key->handle = nullptr;
      return;
    }
    plat::RegSetValueExA(key->handle, "decode_progress", 0, plat::REG_DWORD, &value, sizeof value);
  };
}

void DecodeProgress::Update(uint64_t f) {
  // Once every frame of the header is decoded only the last block's end
  // remains, and the value stays.
  if (f >= frames_) {
    next_ = UINT64_MAX;
    return;
  }
  const uint32_t v = ValueAt(f, frames_);
  if (!written_ || v != last_) write_(v);
  written_ = true;
  last_ = v;
  // The value never falls as f grows (the quotient is rounded the same way
  // for every f), so the next change comes at the first frame whose value
  // passes v: from the exact integer estimate, moved onto the computed one.
  uint64_t n = (uint64_t{v} + 1) * frames_ / 1000;
  while (n > f + 1 && ValueAt(n - 1, frames_) > v) --n;
  while (n <= f || ValueAt(n, frames_) <= v) ++n;
  next_ = n;
}
