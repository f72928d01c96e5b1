// Interface of the encoder kernel library `Kernel`: seven plain functions
// exported by name, and beside them the thread count and the calls that
// let blocks be coded side by side. The encoder program hands it one analysed frame per call
// through KernelData; the kernel quantises the frame the way the decoder will
// rebuild it, runs the encoder-side synthesis on the reconstruction and
// range-codes the frame it quantised four calls earlier into the caller's
// buffer. All state lives in the library; one encode runs per process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "analysis/mdct_interface.h"

#if defined(KEST_KERNEL_BUILD)
#define KEST_KERNEL_API __attribute__((visibility("default")))
#else
#define KEST_KERNEL_API
#endif

// Bytes the caller provides in KernelData::buffer: one block of 430 frames
// coded at up to about 420 kbit/s.
inline constexpr uint32_t kKernelBufferBytes = 524288;

// The record passed to InitKernelLib, InitHitDetector and CallEncoder. Owned
// and filled by the caller; the kernel reads these fields only and writes
// none of them.
struct KernelData {
  uint8_t* buffer;             // output buffer; every block is built from its first byte
  MdctInterfaceData* frame;    // the record to quantise in this call
  int32_t channels;            // 1 or 2
  int32_t lastOfBlock;         // non-zero: this call ends the block
  int32_t firstOfBlock;        // non-zero: this call starts a block
};
static_assert(offsetof(KernelData, buffer) == 0);
static_assert(offsetof(KernelData, frame) == sizeof(void*));
static_assert(offsetof(KernelData, channels) == 2 * sizeof(void*));
static_assert(offsetof(KernelData, lastOfBlock) == 2 * sizeof(void*) + 4);
static_assert(offsetof(KernelData, firstOfBlock) == 2 * sizeof(void*) + 8);

extern "C" {

// Starts a pass: channel count, synthesis objects restarted, noise generator
// seeded, stereo balance cleared. The coder, the frame slots and the buffer
// are left alone.
KEST_KERNEL_API void InitKernelLib(KernelData& d);
// Seeds the quantiser's noise generator with the decoder's block-start value.
KEST_KERNEL_API void InitNoiseGen();
// Priming step: quantises and synthesises d.frame; codes nothing.
KEST_KERNEL_API void InitHitDetector(KernelData& d);
// Quantises and synthesises d.frame and codes the frame quantised four calls
// earlier. Returns 0, or with d.lastOfBlock set the finished block's byte
// count in d.buffer (12 BlockHeader bytes included).
KEST_KERNEL_API int CallEncoder(KernelData& d);
// Bytes written since the previous GetSize call or the block start.
KEST_KERNEL_API int GetSize();
// Bytes written while the hit part of the last coded frame was coded.
KEST_KERNEL_API int GetHitSize();
// The coder's four-word block descriptor: word 1 = payload bytes written in
// the current block, word 3 = their CRC-32; after the call that finished a
// block, word 2 = the number of that block's frames that did not fit the
// buffer and were left out (0 when every frame was coded). Valid for the
// library's life.
KEST_KERNEL_API uint32_t* GetBlkHdr();

// Beside the seven: the threads the kernel may use from the next
// InitKernelLib on (1: everything on the caller's thread; 0 or less: as
// many as the process is allowed, plat::AllowedThreads). A program hands in
// the count it read once, so that its own setting also holds here.
KEST_KERNEL_API void SetKernelThreads(int threads);

// Beside the seven: blocks coded side by side. Every block starts the range
// coder and its models afresh, so while the caller goes on with the next
// blocks, earlier ones can still be coding on other threads.
//
// QueueEncoder is CallEncoder for a caller that takes its blocks later: the
// same frame protocol (flags, priming, re-seeds, the four-call lag), but a
// call with d.lastOfBlock returns at once and the block is finished later;
// d.buffer is not used. GetSize, GetHitSize and GetBlkHdr work as after
// CallEncoder (they wait for the frames in flight).
KEST_KERNEL_API void QueueEncoder(KernelData& d);
// The oldest block that QueueEncoder ended and that was not taken yet: its
// bytes go to buffer[0 .. n - 1] (the caller's kKernelBufferBytes; the
// BlockHeader's size and crc words left 0, as with CallEncoder), and the
// four descriptor words that GetBlkHdr would give after CallEncoder ended
// it go to words. Returns n; 0 when no block is waiting, or when `wait` is
// 0 and the oldest is not finished yet (with `wait` set the call waits for
// it). Blocks come in the order they were ended. Ended blocks wait in the
// kernel until taken, so the caller takes them as it goes; InitKernelLib
// gives up those not taken.
KEST_KERNEL_API int TakeBlock(uint8_t* buffer, uint32_t words[4], int wait);

// Beside the seven: frame sizes kept by the kernel, so that a caller that
// needs every frame's size need not ask for it between frames (which holds
// each frame's coding in step with the caller). In the pass that the next
// InitKernelLib starts, the n-th CallEncoder or QueueEncoder (n from 0) leaves in
// sizes[n] and hitSizes[n] (for n < count) what GetSize and GetHitSize would
// have returned right after that call; GetSize then counts from the kernel's
// own reading. The entries of a block's frames are there once the block is
// taken or returned, and all of them after any call that waits for the
// frames in flight (GetSize, GetHitSize, GetBlkHdr, InitKernelLib). Null
// pointers or a count of 0 keep no sizes. The arrays are the caller's and
// must stay valid until that pass's frames are taken or waited for.
KEST_KERNEL_API void KeepFrameSizes(int32_t* sizes, int32_t* hitSizes, uint32_t count);

}  // extern "C"
