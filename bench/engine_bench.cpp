// Benchmarks of the engine's hot paths on a 6000 × 4000 photo-like JPEG with a
// wide-gamut profile, made once per run in a temporary folder: loading,
// backgrounds, preview rasters, PNG encoding, export, and renders that reuse
// the previous one. Beside loading, encoding and export stand their floors,
// the codec libraries alone on one thread on the same file or raster, so that
// what the engine adds can be read off; "bytes" is the size of what was
// encoded. Work that runs on the render pool in the program runs there here
// too, and the CPU column is the whole process's CPU time (user and system),
// all threads included. The start delay of work handed to an idle pool is
// measured in child processes of its own, on free cores and on two cores that
// other programs keep busy.
#include <benchmark/benchmark.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/fixtures.hpp"
#include "veltrano/engine/background.hpp"
#include "veltrano/engine/export.hpp"
#include "veltrano/engine/geometry.hpp"
#include "veltrano/engine/photo.hpp"
#include "veltrano/engine/render.hpp"
#include "veltrano/engine/work.hpp"

namespace veltrano::engine {
namespace {

namespace fx = veltrano::fixtures;
using model::FrameStyle;
using model::LayerField;

constexpr std::uint32_t photo_width = 6000;
constexpr std::uint32_t photo_height = 4000;

template <class T>
T expect(Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + fmt_engine_error(result.error()));
  return std::move(*result);
}

// libpng alone, at the engine's settings (level 1, every filter), into `out`;
// the floor of the engine's PNG encodes.
void encode_png_alone(const RgbRaster& raster, std::span<const std::uint8_t> icc_profile,
                      std::vector<std::uint8_t>& out) {
  out.clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + size);
      },
      [](png_structp) {});
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, raster.width, raster.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (!icc_profile.empty()) {
    png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, icc_profile.data(),
                 static_cast<png_uint_32>(icc_profile.size()));
  }
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < raster.height; ++y) png_write_row(png, raster.row(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
}

// The photo file and its loaded form, made on first use.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }

  const std::filesystem::path& photo_path() const { return photo_path_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  const SharedPhoto& photo() const { return photo_; }

 private:
  Fixture() {
    fx::JpegImage image;
    image.width = photo_width;
    image.height = photo_height;
    image.pixels = fx::photo_like_pixels(photo_width, photo_height);
    image.icc = fx::wide_rgb_profile();
    image.quality = 95;
    photo_path_ = dir_.write("photo.jpg", fx::make_jpeg(image));
    photo_ = expect(load_photo(photo_path_), "load_photo");
  }

  fx::TempDir dir_;
  std::filesystem::path photo_path_;
  SharedPhoto photo_;
};

// A fresh LoadedPhoto over the same raster: same identity, empty thumbnail slot.
SharedPhoto with_empty_slot(const LoadedPhoto& photo) {
  auto copy = std::make_shared<LoadedPhoto>();
  copy->icc_profile = photo.icc_profile;
  copy->raster = photo.raster;
  copy->assumed_srgb = photo.assumed_srgb;
  return copy;
}

model::FrameOptions corners_and_shadow() {
  model::FrameOptions options;
  options.cornerPercent = 4;
  options.shadow = true;
  return options;
}

BackgroundInputs background_inputs(FrameStyle style, const model::FrameOptions& options) {
  BackgroundInputs inputs;
  inputs.layout = expect(compute_canvas_layout(photo_width, photo_height, 10, 95, style, options), "layout");
  inputs.blur_strength = style == FrameStyle::blur ? options.blurStrength : 0;
  inputs.frameStyle = style;
  return inputs;
}

// The watermark the render benchmarks start from: frame style with corners
// and shadow, six footer texts, the copyright line and a logo.
RenderRequest base_request() {
  RenderRequest request;
  request.source = Fixture::get().photo();
  request.barPercent = 12;
  request.jpegQuality = 95;
  request.footer = {"江边日落", "ILCE-7M4", "FE 24-70mm F2.8 GM II", "50 mm   f/1.8   1/250 s   ISO 100",
                    "2026:10:01 18:30:00", "摄影：小林"};
  request.frameStyle = FrameStyle::frame;
  request.frameOptions = corners_and_shadow();
  request.textOptions.logo.brand = model::LogoBrand::xiaomi;
  request.textOptions.copyright.enabled = true;
  return request;
}

const SharedPreview& first_render() {
  static const SharedPreview preview = expect(render_watermark(base_request()), "render");
  return preview;
}

template <class T>
Result<T> on_pool(const std::function<Result<T>()>& work) {
  Result<T> result = fail(ErrorKind::Superseded);
  run_on_render_pool([&] { result = work(); });
  return result;
}

void report_megapixels(benchmark::State& state, std::uint64_t pixels) {
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(pixels) * static_cast<double>(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

// ---- loading ----

void load_photo_bench(benchmark::State& state) {
  const auto& path = Fixture::get().photo_path();
  for (auto _ : state) {
    SharedPhoto photo = expect(load_photo(path), "load_photo");
    benchmark::DoNotOptimize(photo->raster->data.data());
  }
  report_megapixels(state, std::uint64_t{photo_width} * photo_height);
}

// libjpeg-turbo alone: the same file from disk into one RGB buffer.
void load_photo_floor_libjpeg(benchmark::State& state) {
  const auto& path = Fixture::get().photo_path();
  std::vector<std::uint8_t> pixels(std::size_t{photo_width} * photo_height * 3);
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const std::size_t stride = std::size_t{cinfo.output_width} * 3;
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW rows[16];
      for (int i = 0; i < 16; ++i) rows[i] = pixels.data() + (cinfo.output_scanline + i) * stride;
      jpeg_read_scanlines(&cinfo, rows, std::min(16u, cinfo.output_height - cinfo.output_scanline));
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    benchmark::DoNotOptimize(pixels.data());
  }
  report_megapixels(state, std::uint64_t{photo_width} * photo_height);
}

// ---- backgrounds ----

void build_background_bench(benchmark::State& state, FrameStyle style, model::FrameOptions options,
                            bool thumbnail_filled) {
  const SharedPhoto& photo = Fixture::get().photo();
  const BackgroundInputs inputs = background_inputs(style, options);
  if (thumbnail_filled) {
    expect(on_pool<CanvasBackground>([&] { return build_background(*photo, inputs, nullptr, {}); }), "warm up");
  }
  for (auto _ : state) {
    const SharedPhoto source = thumbnail_filled ? photo : with_empty_slot(*photo);
    auto built = on_pool<CanvasBackground>([&] { return build_background(*source, inputs, nullptr, {}); });
    benchmark::DoNotOptimize(expect(std::move(built), "build_background").id);
  }
}

model::FrameOptions blur_options() {
  model::FrameOptions options;
  options.blurStrength = 50;
  return options;
}


void render_background_preview_bench(benchmark::State& state, bool reuse_sums) {
  const SharedPhoto& photo = Fixture::get().photo();
  const BackgroundInputs inputs = background_inputs(FrameStyle::frame, corners_and_shadow());
  const CanvasBackground built =
      expect(on_pool<CanvasBackground>([&] { return build_background(*photo, inputs, nullptr, {}); }), "background");
  for (auto _ : state) {
    auto preview = on_pool<BackgroundPreview>([&] {
      return render_background_preview(built.pieces, *photo, inputs.layout, reuse_sums ? &built : nullptr, {});
    });
    benchmark::DoNotOptimize(expect(std::move(preview), "render_background_preview").id);
  }
}


// ---- PNG encoding ----

// The 1600-px preview raster of the frame render, and its full canvas.
const RgbRaster& preview_raster() { return *first_render()->background->preview_raster; }

const RgbRaster& export_canvas() {
  static const RgbRaster canvas = flatten_for_export(*first_render());
  return canvas;
}

// The engine's encoder, as the render calls it for its preview rasters.
void png_encode_bench(benchmark::State& state, const RgbRaster& raster) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = on_pool<EncodedRaster>([&] { return encode_rgb_png(raster); });
    bytes = expect(std::move(encoded), "encode_rgb_png").png->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  report_megapixels(state, std::uint64_t{raster.width} * raster.height);
}

// libpng alone on the same raster with the same settings, into memory.
void png_encode_floor_libpng(benchmark::State& state, const RgbRaster& raster) {
  std::vector<std::uint8_t> encoded;
  encoded.reserve(raster.data.size());
  for (auto _ : state) {
    encode_png_alone(raster, {}, encoded);
    benchmark::DoNotOptimize(encoded.data());
  }
  state.counters["bytes"] = static_cast<double>(encoded.size());
  report_megapixels(state, std::uint64_t{raster.width} * raster.height);
}

// ---- export ----

void export_image_bench(benchmark::State& state, const char* name) {
  const SharedPreview& preview = first_render();
  const std::filesystem::path target = Fixture::get().folder() / name;
  for (auto _ : state) {
    const std::filesystem::path written = expect(export_image(*preview, target, 95), "export_image");
    state.PauseTiming();
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(written));
    std::filesystem::remove(written);
    state.ResumeTiming();
  }
  report_megapixels(state, std::uint64_t{preview->layout.width} * preview->layout.height);
}


// The export's drawing alone, the canvas included.
void flatten_for_export_bench(benchmark::State& state) {
  const SharedPreview& preview = first_render();
  for (auto _ : state) {
    RgbRaster canvas = flatten_for_export(*preview);
    benchmark::DoNotOptimize(canvas.data.data());
  }
}

// libjpeg-turbo alone on the finished canvas: encode at quality 95 with the
// profile into memory, then decode the result row by row.
void export_floor_libjpeg(benchmark::State& state) {
  const SharedPreview& preview = first_render();
  const RgbRaster canvas = flatten_for_export(*preview);
  unsigned long capacity = static_cast<unsigned long>(canvas.data.size());
  auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
  std::vector<std::uint8_t> row(canvas.stride());
  for (auto _ : state) {
    unsigned char* out = buffer;
    unsigned long size = capacity;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = canvas.width;
    cinfo.image_height = canvas.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    jpeg_write_icc_profile(&cinfo, preview->icc_profile.data(), static_cast<unsigned>(preview->icc_profile.size()));
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW rows[16];
      const unsigned count = std::min(16u, cinfo.image_height - cinfo.next_scanline);
      for (unsigned i = 0; i < count; ++i) rows[i] = const_cast<JSAMPROW>(canvas.row(cinfo.next_scanline + i));
      jpeg_write_scanlines(&cinfo, rows, count);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);

    jpeg_decompress_struct dinfo;
    dinfo.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&dinfo);
    jpeg_mem_src(&dinfo, out, size);
    jpeg_read_header(&dinfo, TRUE);
    jpeg_start_decompress(&dinfo);
    while (dinfo.output_scanline < dinfo.output_height) {
      JSAMPROW rows[] = {row.data()};
      jpeg_read_scanlines(&dinfo, rows, 1);
    }
    jpeg_finish_decompress(&dinfo);
    jpeg_destroy_decompress(&dinfo);
    if (out != buffer) std::free(out);
    benchmark::DoNotOptimize(row.data());
  }
  std::free(buffer);
  report_megapixels(state, std::uint64_t{canvas.width} * canvas.height);
}

// libpng alone on the finished canvas with the export's settings (fastest
// zlib level, every filter, the profile), then decoded row by row.
void export_floor_libpng(benchmark::State& state) {
  const SharedPreview& preview = first_render();
  const RgbRaster canvas = flatten_for_export(*preview);
  std::vector<std::uint8_t> encoded;
  encoded.reserve(canvas.data.size());
  std::vector<std::uint8_t> row(canvas.stride());
  struct Reader {
    const std::vector<std::uint8_t>* bytes;
    std::size_t at;
  };
  for (auto _ : state) {
    encode_png_alone(canvas, preview->icc_profile, encoded);

    Reader reader{&encoded, 0};
    png_structp in = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop in_info = png_create_info_struct(in);
    png_set_read_fn(in, &reader, [](png_structp p, png_bytep data, png_size_t size) {
      auto* r = static_cast<Reader*>(png_get_io_ptr(p));
      std::copy_n(r->bytes->data() + r->at, size, data);
      r->at += size;
    });
    png_read_info(in, in_info);
    for (std::uint32_t y = 0; y < canvas.height; ++y) png_read_row(in, row.data(), nullptr);
    png_read_end(in, nullptr);
    png_destroy_read_struct(&in, &in_info, nullptr);
    benchmark::DoNotOptimize(row.data());
  }
  state.counters["bytes"] = static_cast<double>(encoded.size());
  report_megapixels(state, std::uint64_t{canvas.width} * canvas.height);
}

// ---- renders reusing the previous one ----

using Change = void (*)(RenderRequest&);

void render_bench(benchmark::State& state, Change change) {
  RenderRequest request = base_request();
  if (change) {
    request.previous = first_render();
    change(request);
  }
  for (auto _ : state) {
    SharedPreview preview = expect(render_watermark(request), "render_watermark");
    benchmark::DoNotOptimize(preview.get());
  }
}

// ---- start delay of work handed to the pool ----

constexpr int start_delay_posts = 15000;

// A duration in microseconds.
float micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<float, std::micro>(d).count();
}

// In a child process: the last two cores of those allowed, three busy loops
// (processes that end with this one) kept on them, and this process pinned
// there too, before its pool is built, so that the pool has two threads.
std::vector<pid_t> contend_for_two_cores() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
    throw std::runtime_error("two cores are needed");
  }
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = CPU_SETSIZE - 1, taken = 0; cpu >= 0 && taken < 2; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof two, &two) != 0) throw std::runtime_error("sched_setaffinity failed");
  std::vector<pid_t> loops;
  for (int i = 0; i < 3; ++i) {
    const pid_t loop = ::fork();
    if (loop == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) asm volatile("");
    }
    loops.push_back(loop);
  }
  return loops;
}

// The time from handing a piece of work to the pool until it starts, in
// microseconds, for pieces handed over one at a time as a render is, with
// pauses of 0 to 0.55 ms between them (a little longer, as sleeps go): most
// find a worker that has just finished, some find every worker asleep.
// Measured in a child process, whose pool is its own.
std::vector<float> start_delays(bool contended) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::vector<pid_t> loops = contended ? contend_for_two_cores() : std::vector<pid_t>{};
    std::vector<float> delays(start_delay_posts);
    for (int i = -200; i < start_delay_posts; ++i) {  // the first ones build the pool and warm it up
      std::this_thread::sleep_for(std::chrono::microseconds(50 * ((i % 12 + 12) % 12)));
      const auto posted = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point started;
      run_on_render_pool([&] { started = std::chrono::steady_clock::now(); });
      if (i >= 0) delays[static_cast<std::size_t>(i)] = micros(started - posted);
    }
    for (pid_t loop : loops) ::kill(loop, SIGKILL);
    const auto* bytes = reinterpret_cast<const char*>(delays.data());
    for (std::size_t at = 0, size = delays.size() * sizeof(float); at < size;) {
      const ssize_t n = ::write(out[1], bytes + at, size - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::vector<float> delays(start_delay_posts);
  auto* bytes = reinterpret_cast<char*>(delays.data());
  std::size_t at = 0;
  for (const std::size_t size = delays.size() * sizeof(float); at < size;) {
    const ssize_t n = ::read(out[0], bytes + at, size - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (at != delays.size() * sizeof(float) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the start-delay child failed");
  }
  return delays;
}

void pool_start_delay_bench(benchmark::State& state, bool contended) {
  std::vector<float> delays;
  for (auto _ : state) delays = start_delays(contended);
  std::sort(delays.begin(), delays.end());
  auto quantile = [&](double q) {
    return delays[static_cast<std::size_t>(q * static_cast<double>(delays.size() - 1))] / 1000.0;
  };
  state.counters["p50_ms"] = quantile(0.5);
  state.counters["p99_ms"] = quantile(0.99);
  state.counters["p999_ms"] = quantile(0.999);
  state.counters["max_ms"] = delays.back() / 1000.0;
}

// In the order of the work: load, background, preview, export, render.
void register_benchmarks() {
  auto add = [](const std::string& name, auto&& body) {
    benchmark::RegisterBenchmark(name.c_str(), std::forward<decltype(body)>(body))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        // On a shared machine the fastest run tells the most.
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  };
  using S = benchmark::State;
  add("load_photo", load_photo_bench);
  add("load_photo/floor_libjpeg_decode", load_photo_floor_libjpeg);

  add("build_background/bar", [](S& s) { build_background_bench(s, FrameStyle::bar, {}, true); });
  add("build_background/frame_corners_shadow",
      [](S& s) { build_background_bench(s, FrameStyle::frame, corners_and_shadow(), true); });
  add("build_background/blur50_thumbnail_filled",
      [](S& s) { build_background_bench(s, FrameStyle::blur, blur_options(), true); });
  add("build_background/blur50_thumbnail_empty",
      [](S& s) { build_background_bench(s, FrameStyle::blur, blur_options(), false); });

  add("render_background_preview/sums_computed", [](S& s) { render_background_preview_bench(s, false); });
  add("render_background_preview/sums_reused", [](S& s) { render_background_preview_bench(s, true); });

  add("png_encode/preview_1600", [](S& s) { png_encode_bench(s, preview_raster()); });
  add("png_encode/preview_1600/floor_libpng", [](S& s) { png_encode_floor_libpng(s, preview_raster()); });
  add("png_encode/export_canvas", [](S& s) { png_encode_bench(s, export_canvas()); });
  add("png_encode/export_canvas/floor_libpng", [](S& s) { png_encode_floor_libpng(s, export_canvas()); });

  add("export_image/flatten_for_export", flatten_for_export_bench);
  add("export_image/jpeg_q95", [](S& s) { export_image_bench(s, "export.jpg"); });
  add("export_image/floor_libjpeg_q95_encode_decode", export_floor_libjpeg);
  add("export_image/png", [](S& s) { export_image_bench(s, "export.png"); });
  add("export_image/floor_libpng_encode_decode", export_floor_libpng);

  const std::pair<const char*, Change> renders[] = {
      {"render_watermark/first", nullptr},
      {"render_watermark/one_text_changed", [](RenderRequest& r) { r.footer.title = "江边日出"; }},
      {"render_watermark/one_layer_moved", [](RenderRequest& r) { r.positions[LayerField::title] = {0.3f, 0.5f}; }},
      {"render_watermark/palette_changed", [](RenderRequest& r) { r.palette = model::Palette::dark; }},
      {"render_watermark/frame_margins_changed", [](RenderRequest& r) { r.frameOptions.topPercent = 8; }},
  };
  for (const auto& [name, change] : renders) {
    add(name, [change](S& s) { render_bench(s, change); });
  }

  // One run each: its figures are quantiles over many posts, not a time.
  for (const auto& [name, contended] : {std::pair{"pool_start_delay/idle_cores", false},
                                        std::pair{"pool_start_delay/two_contended_cores", true}}) {
    benchmark::RegisterBenchmark(name, [contended](S& s) { pool_start_delay_bench(s, contended); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
}

}  // namespace
}  // namespace veltrano::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("render_pool_threads", std::to_string(veltrano::engine::render_pool_thread_count()));
  veltrano::engine::register_benchmarks();
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    // Returning, not terminating, lets the temporary folder go.
    std::fprintf(stderr, "engine_bench: %s\n", e.what());
    benchmark::Shutdown();
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
