// The channel between the engine and exiftool-supervisor: descriptor 3 of the
// supervisor, a stream socket. The supervisor sends two reports, each whole:
// first whether ExifTool started (0, or the errno of its failed start), then
// ExifTool's wait status once everything ExifTool started is gone. A byte from
// the engine, or the engine's end of the channel closing, asks it to end
// everything at once. The channel closing before the second report tells that
// the supervisor was ended.
#pragma once

namespace veltrano::supervisor {

inline constexpr int channel_fd = 3;

// The largest file ExifTool and what it starts may write: one byte more than
// the engine reads of an output, so that an output over that is still told.
inline constexpr unsigned long exiftool_file_size_limit = 1'048'576 + 1;

enum class ReportKind : int { started = 1, ended = 2 };

struct Report {
  ReportKind kind;
  int value;
};

}  // namespace veltrano::supervisor
