// The .kest file of one encoder pass: the Header, the block offset table and
// the blocks (the layout is the container's, decoder/container.h), staged
// beside the output name. Blocks are placed as the kernel finishes them,
// each with its table entry and the size and crc words of its BlockHeader;
// the Header is written when the pass ends. Until the file is moved into
// place, an earlier output of that name stays as it was.
#pragma once

#include <cstdint>
#include <string>

#include "decoder/container.h"
#include "platform/staged_output.h"

namespace kest {

class KestOutput {
 public:
  // Starts the file for the Header's planned counts. Returns an exit code
  // (encoder/driver.h); a failure has been reported.
  int Begin(const std::string& name, const Header& planned, bool diskFull);

  // Write position, for the progress line.
  uint32_t position() const;

  // Places a block of n bytes that the kernel finished in `block`: its table
  // entry, its BlockHeader's size and crc (the crc from the kernel's block
  // descriptor), its bytes. A block that left frames out, or whose size or
  // number cannot be right, fails the pass rather than leave a file with
  // frames missing.
  int PlaceBlock(uint8_t* block, int n, const uint32_t* descriptor);

  // Writes the Header and pushes the whole file to the disk.
  int Finish();

  // Moves the finished file over the output name.
  int Publish();
  // Moves the finished file into place only where no file of the output
  // name exists (a stopped pass never replaces a finished file); otherwise
  // it goes.
  int PublishUnlessPresent();

  // Leaves the output as it was: the file of this pass goes.
  void Drop() { file_.Drop(); }

 private:
  int Failed();

  plat::StagedOutput file_;
  Header header_ = DefaultHeader();
  uint32_t blocksWritten_ = 0;
};

}  // namespace kest
