// A program that reads the shooting information of one photo and prints the
// camera, or the error's text: the tests kill it during a read, start it with
// standard input closed, and run copies of it from other folders.
//
//   metadata_reader <ExifTool> <photo>
#include <chrono>
#include <cstdio>
#include <string>

#include "veltrano/engine/metadata.hpp"

int main(int argc, char** argv) {
  using namespace veltrano::engine;
  if (argc != 3) {
    std::fputs("usage: metadata_reader <ExifTool> <photo>\n", stderr);
    return 2;
  }
  // Far longer than any test waits before it kills this program.
  const auto read = read_photo_metadata_within(argv[1], argv[2], std::chrono::minutes(10));
  const std::string text = read ? footer_from_metadata(*read).camera : fmt_engine_error(read.error());
  std::fputs(text.c_str(), stdout);
  return read ? 0 : 1;
}
