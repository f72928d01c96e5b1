// The shared library as the encoder program meets it: loaded by name, it
// offers exactly the seven kernel functions and beside them the thread
// setting and the calls that code blocks side by side. (Its version strings
// are checked with every deliverable's, tests/platform.)
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kernel/kernel.h"

namespace {

const std::set<std::string> kExports = {"InitKernelLib", "InitNoiseGen",    "InitHitDetector", "CallEncoder",
                                        "GetSize",       "GetHitSize",      "GetBlkHdr",       "SetKernelThreads",
                                        "QueueEncoder",  "TakeBlock",       "KeepFrameSizes"};

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

template <class T>
bool ReadAt(const std::vector<uint8_t>& file, uint64_t offset, T* out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

// Names of the symbols the library defines in its dynamic symbol table.
bool DefinedDynamicSymbols(const std::vector<uint8_t>& file, std::set<std::string>* names) {
  Elf64_Ehdr eh;
  if (!ReadAt(file, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return false;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i)
    if (!ReadAt(file, eh.e_shoff + i * eh.e_shentsize, &sections[i])) return false;
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size() || sh.sh_entsize == 0) continue;
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    for (uint64_t off = 0; off + sh.sh_entsize <= sh.sh_size; off += sh.sh_entsize) {
      Elf64_Sym sym;
      if (!ReadAt(file, sh.sh_offset + off, &sym)) return false;
      const int bind = ELF64_ST_BIND(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (sym.st_name >= strtab.sh_size) return false;
      const char* name = reinterpret_cast<const char*>(file.data() + strtab.sh_offset + sym.st_name);
      names->insert(std::string(name, strnlen(name, strtab.sh_size - sym.st_name)));
    }
    return true;
  }
  return false;
}

TEST(KernelLibrary, ExportsExactlyItsFunctions) {
  const auto file = ReadFile(KEST_KERNEL_LIBRARY);
  ASSERT_FALSE(file.empty());
  std::set<std::string> names;
  ASSERT_TRUE(DefinedDynamicSymbols(file, &names));
  EXPECT_EQ(names, kExports);
}

TEST(KernelLibrary, LoadsAndCodesABlock) {
  // Kept loaded to the end of the process, as by a program that links it.
  void* lib = dlopen(KEST_KERNEL_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const auto& name : kExports) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
  EXPECT_EQ(dlsym(lib, "QuantizeFrame"), nullptr);

  auto initLib = reinterpret_cast<void (*)(KernelData&)>(dlsym(lib, "InitKernelLib"));
  auto initNoise = reinterpret_cast<void (*)()>(dlsym(lib, "InitNoiseGen"));
  auto prime = reinterpret_cast<void (*)(KernelData&)>(dlsym(lib, "InitHitDetector"));
  auto encode = reinterpret_cast<int (*)(KernelData&)>(dlsym(lib, "CallEncoder"));
  auto getSize = reinterpret_cast<int (*)()>(dlsym(lib, "GetSize"));
  auto blkHdr = reinterpret_cast<uint32_t* (*)()>(dlsym(lib, "GetBlkHdr"));
  ASSERT_TRUE(initLib && initNoise && prime && encode && getSize && blkHdr);

  // A quiet frame with a few lines, coded as a one-frame block.
  auto rec = std::make_unique<MdctInterfaceData>();
  std::memset(rec.get(), 0, sizeof *rec);
  for (int i = 0; i < 200; i += 7) rec->spectrum[0][i] = 0.01f * static_cast<float>(i % 5);
  std::vector<uint8_t> buffer(kKernelBufferBytes);
  KernelData d{buffer.data(), rec.get(), 2, 0, 0};
  initLib(d);
  initNoise();
  for (int j = 0; j < 4; ++j) prime(d);
  d.firstOfBlock = 1;
  d.lastOfBlock = 1;
  const int n = encode(d);
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::memcmp(buffer.data(), "<BL>", 4), 0);
  EXPECT_EQ(blkHdr()[1], static_cast<uint32_t>(n - 12));
  EXPECT_EQ(getSize(), n);
  dlclose(lib);
}

}  // namespace
