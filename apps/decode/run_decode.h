// The decode program: `decode infile outfile` turns a .kest file into a
// 16-bit stereo 44100 Hz WAV file; an outfile of "-" (or a name of the file
// standard output is) sends the WAV to standard output and the console text
// to standard error.
#pragma once

// Exit codes of the program.
enum DecodeExit : int {
  kDecodeOk = 0,
  kDecodeInvalidInput = 1,   // input missing, unreadable or not a .kest file
  kDecodeInvalidOutput = 2,  // output cannot be created, or is the input
  kDecodeDamaged = 3,        // a block was damaged, missing or cut short (the WAV is whole)
  kDecodeWriteFailure = 4,   // the output could not be written completely
};

// Runs the whole program; returns its exit code.
int RunDecode(int argc, char** argv);
