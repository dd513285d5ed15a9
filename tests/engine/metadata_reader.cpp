// A program that reads the shooting information of one photo and prints the
// camera, or the error's text: the tests kill it during a read, start it with
// standard input closed, run copies of it from other folders, and run it with
// the kernel's lists of children hidden from it.
//
//   metadata_reader <ExifTool> <photo> [--until-input]
//
// With --until-input the wait for ExifTool also ends, as at the time limit,
// once standard input can be read.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "veltrano/engine/metadata.hpp"

int main(int argc, char** argv) {
  using namespace veltrano::engine;
  const bool until_input = argc == 4 && std::string_view(argv[3]) == "--until-input";
  if (argc != 3 && !until_input) {
    std::fputs("usage: metadata_reader <ExifTool> <photo> [--until-input]\n", stderr);
    return 2;
  }
  // Far longer than any test waits before it kills this program.
  const auto read = read_photo_metadata_within(argv[1], argv[2], std::chrono::minutes(10),
                                               until_input ? STDIN_FILENO : -1);
  const std::string text = read ? footer_from_metadata(*read).camera : fmt_engine_error(read.error());
  std::fputs(text.c_str(), stdout);
  return read ? 0 : 1;
}
