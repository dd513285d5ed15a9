// Benchmarks of one read of shooting information with Debian's real ExifTool,
// on a small tagged JPEG and on a 24 MP one, made once per run in a temporary
// folder. Each read runs from a process that holds nothing extra and from one
// that holds more memory, every page of it written before the timing starts
// (1.5 GiB, and 430 MiB, about what the program holds with a 24 MP photo
// open), so that what the size of the reading program costs can be read off.
// Beside them stands their floor, ExifTool alone with the same arguments,
// started and waited for from this process, and a read whose ExifTool is a
// shell script that answers at once. The last two time the rewrite of
// 430 MiB alone and while a read runs, which costs more when a read shares
// the program's pages with a process of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/fixtures.hpp"
#include "veltrano/engine/metadata.hpp"

extern char** environ;

namespace veltrano::engine {
namespace {

namespace fs = std::filesystem;
namespace fx = veltrano::fixtures;

const fs::path exiftool = "/usr/bin/exiftool";
constexpr std::size_t mebibyte = std::size_t{1} << 20;

// Runs a program with its output discarded; its exit code.
int run(const std::vector<std::string>& args, const fs::path& input = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Memory the process holds, every page written.
class HeldMemory {
 public:
  explicit HeldMemory(std::size_t bytes) : size_(bytes) {
    if (size_ == 0) return;
    void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("cannot hold the memory");
    bytes_ = static_cast<unsigned char*>(memory);
    rewrite();
  }
  ~HeldMemory() {
    if (bytes_ != nullptr) ::munmap(bytes_, size_);
  }
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;

  // Writes one byte of every page.
  void rewrite() {
    const long page = ::sysconf(_SC_PAGESIZE);
    for (std::size_t at = 0; at < size_; at += static_cast<std::size_t>(page)) ++bytes_[at];
    benchmark::DoNotOptimize(bytes_);
  }

 private:
  std::size_t size_;
  unsigned char* bytes_ = nullptr;
};

// The photos, tagged by ExifTool itself, and the argument file ExifTool alone reads.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "veltrano-metadata-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    dir_ = pattern;
    small_ = write_tagged(dir_ / "small.jpg", 64, 48);
    large_ = write_tagged(dir_ / "24mp.jpg", 6000, 4000);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& small() const { return small_; }
  const fs::path& large() const { return large_; }

  // The argument file of a read of `photo`.
  fs::path arguments(const fs::path& photo) const {
    const fs::path file = dir_ / (photo.stem().string() + ".args");
    std::ofstream(file) << "--\n" << photo.string() << "\n";
    return file;
  }

  // A stand-in for ExifTool that makes the file "started" and answers once
  // the file "done" is there.
  fs::path waiting_stand_in() const {
    const fs::path file = dir_ / "waiting-exiftool";
    std::ofstream(file) << "#!/bin/sh\ntouch '" << started().string() << "'\nwhile [ ! -e '" << done().string()
                        << "' ]; do sleep 0.01; done\nprintf '[{\"Make\":\"A\"}]'\n";
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  // A stand-in for ExifTool that answers at once: what a read costs beside ExifTool's own work.
  fs::path answering_stand_in() const {
    const fs::path file = dir_ / "answering-exiftool";
    std::ofstream(file) << "#!/bin/sh\nprintf '[{\"Make\":\"A\"}]'\n";
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  fs::path started() const { return dir_ / "started"; }
  fs::path done() const { return dir_ / "done"; }

 private:
  static fs::path write_tagged(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    fx::JpegImage image;
    image.width = width;
    image.height = height;
    image.quality = 90;
    const fx::Bytes jpeg = fx::make_jpeg(image);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                static_cast<std::streamsize>(jpeg.size()));
    if (run({exiftool.string(), "-q", "-overwrite_original", "-Make=Maker", "-Model=Camera", "-LensModel=Lens 50",
             "-FocalLength=50", "-FNumber=1.8", "-ExposureTime=0.004", "-ISO=100",
             "-DateTimeOriginal=2024:05:06 07:08:09", path.string()}) != 0) {
      throw std::runtime_error("ExifTool could not tag " + path.string());
    }
    return path;
  }

  fs::path dir_;
  fs::path small_;
  fs::path large_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void read_bench(benchmark::State& state, const fs::path& photo, std::size_t held_bytes,
                const fs::path& program = exiftool) {
  const HeldMemory held(held_bytes);
  for (auto _ : state) {
    auto metadata = read_photo_metadata(program, photo);
    if (!metadata) {
      state.SkipWithError(fmt_engine_error(metadata.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(footer_from_metadata(*metadata));
  }
}

// ExifTool alone, with the arguments of a read.
void exiftool_alone_bench(benchmark::State& state, const fs::path& photo) {
  const fs::path arguments = fixture().arguments(photo);
  const std::vector<std::string> command = {exiftool.string(), "-config", "",  "-j", "-n", "-charset",
                                            "filename=UTF8", "-Make", "-Model", "-LensModel", "-FocalLength",
                                            "-FNumber", "-ExposureTime", "-ISO", "-DateTimeOriginal", "-Error",
                                            "-Warning", "-@", "-"};
  for (auto _ : state) {
    if (run(command, arguments) != 0) {
      state.SkipWithError("ExifTool failed");
      break;
    }
  }
}

// The rewrite of every page of 430 MiB, alone or while a read runs whose
// ExifTool, a stand-in, answers only once the rewrite is done.
void rewrite_bench(benchmark::State& state, bool during_a_read) {
  HeldMemory held(430 * mebibyte);
  const Fixture& f = fixture();
  const fs::path stand_in = f.waiting_stand_in();
  for (auto _ : state) {
    state.PauseTiming();
    std::thread reading;
    if (during_a_read) {
      fs::remove(f.started());
      fs::remove(f.done());
      reading = std::thread([&] { benchmark::DoNotOptimize(read_photo_metadata(stand_in, f.small())); });
      while (!fs::exists(f.started())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.ResumeTiming();
    held.rewrite();
    state.PauseTiming();
    if (during_a_read) {
      std::ofstream(f.done()).put('x');
      reading.join();
    }
    state.ResumeTiming();
  }
}

void register_benchmarks() {
  using S = benchmark::State;
  const auto add = [](const char* name, auto body) {
    return benchmark::RegisterBenchmark(name, body)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  add("read_photo_metadata/small_jpeg/holding_nothing", [](S& s) { read_bench(s, fixture().small(), 0); });
  add("read_photo_metadata/small_jpeg/holding_1.5GiB",
      [](S& s) { read_bench(s, fixture().small(), 1536 * mebibyte); });
  add("exiftool_alone/small_jpeg", [](S& s) { exiftool_alone_bench(s, fixture().small()); });
  add("read_photo_metadata/24mp_jpeg/holding_nothing", [](S& s) { read_bench(s, fixture().large(), 0); });
  add("read_photo_metadata/24mp_jpeg/holding_430MiB",
      [](S& s) { read_bench(s, fixture().large(), 430 * mebibyte); });
  add("exiftool_alone/24mp_jpeg", [](S& s) { exiftool_alone_bench(s, fixture().large()); });
  add("read_photo_metadata/stand_in/holding_nothing",
      [](S& s) { read_bench(s, fixture().small(), 0, fixture().answering_stand_in()); });
  add("read_photo_metadata/stand_in/holding_1.5GiB",
      [](S& s) { read_bench(s, fixture().small(), 1536 * mebibyte, fixture().answering_stand_in()); });
  add("rewrite_430MiB/alone", [](S& s) { rewrite_bench(s, false); });
  add("rewrite_430MiB/during_a_read", [](S& s) { rewrite_bench(s, true); })->Iterations(5);
}

}  // namespace
}  // namespace veltrano::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  veltrano::engine::register_benchmarks();
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "metadata_bench: %s\n", e.what());
    benchmark::Shutdown();
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
