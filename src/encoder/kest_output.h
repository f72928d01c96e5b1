// The .kest files of a run's passes: the Header, the block offset table and
// the blocks (the layout is the container's, decoder/bitstream/container.h), each
// staged beside the output name. Blocks are placed as the kernel finishes
// them, each with its table entry and the size and crc words of its
// BlockHeader; the Header is written when the pass ends. The file of the
// last finished pass stays staged (the next pass measures it) until the run
// moves it into place; an earlier output of that name stays as it was until
// then.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "decoder/bitstream/container.h"
#include "platform/staged_output.h"

namespace kest {

class KestOutput {
 public:
  // Starts the file of a pass for the Header's planned counts; the file of
  // the last finished pass stays. Returns an exit code (encoder/driver.h); a
  // failure has been reported.
  int Begin(const std::string& name, const Header& planned, bool diskFull);

  // Write position, for the progress line.
  uint32_t position() const;

  // Places a block of n bytes that the kernel finished in `block`: its table
  // entry, its BlockHeader's size and crc (the crc from the kernel's block
  // descriptor), its bytes. A block that left frames out, or whose size or
  // number cannot be right, fails the pass rather than leave a file with
  // frames missing.
  int PlaceBlock(uint8_t* block, int n, const uint32_t* descriptor);

  // Writes the Header and pushes the whole file to the disk: the pass's
  // file becomes the last finished one, and the one before goes.
  int Finish();
  // The running pass's file goes (a stopped pass); the last finished one
  // stays.
  void DropPass() { file_.reset(); }

  // Whether a pass has finished a file, and the name it can be read under
  // while it is staged.
  bool finished() const { return finished_ != nullptr; }
  const std::string& finishedName() const { return finished_->currentName(); }

  // The staged file of the last finished pass (finished() must hold).
  plat::StagedOutput& finishedFile() { return *finished_; }
  // Drops the files of every pass.
  void Drop() {
    file_.reset();
    finished_.reset();
  }

 private:
  int Failed(const plat::StagedOutput& file);

  std::unique_ptr<plat::StagedOutput> file_;      // the running pass's
  std::unique_ptr<plat::StagedOutput> finished_;  // the last finished pass's
  Header header_ = DefaultHeader();
  uint32_t blocksWritten_ = 0;
};

}  // namespace kest
