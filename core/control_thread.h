// The control thread: owns the control signals, saves the statistics file
// periodically and on GETSTAT or RESET, keeps numbered history copies,
// zeroes the counters on RESET or at the scheduled time, and on STOP closes
// the signals and sets StopFlag.
//
// A save never destroys the counts it replaces: the new file is written
// beside StatFile under the name StatFile + ".tmp", flushed to the disk and
// renamed over StatFile, so StatFile is at every moment either the previous
// complete file or the new complete file, also when the process is killed,
// the machine loses power or the disk fills during the write.
#ifndef FERLUX_CORE_CONTROL_THREAD_H_
#define FERLUX_CORE_CONTROL_THREAD_H_

#include <string>

#include "rules/ledger.h"

namespace ferlux {

// The thread body; runs until STOP has been seen.
void ControlThread(Ledger& rules);

// Replaces stat_file with a file holding text, as described above. On any
// failure removes the temporary file, leaves stat_file as it was, prints
// "Error open/create file: <stat_file>" and returns false.
bool SaveStatisticsFile(const std::string& stat_file, const std::string& text);

// Moves stat_file and its copies "<stat_file>.0" .. "<stat_file>.<count-1>"
// one step older: the oldest copy is deleted, stat_file becomes copy 0.
// Failures (a copy that does not exist yet) are ignored.
void RotateStatHistory(const std::string& stat_file, int count);

}  // namespace ferlux

#endif  // FERLUX_CORE_CONTROL_THREAD_H_
