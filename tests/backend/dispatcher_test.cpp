// The twelve commands driven through the dispatcher without a window: scripted
// dialogs, a recording opener and a runtime that runs every task at once, on
// real small photos rendered by the engine.
#include "veltrano/backend/dispatcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "doubles.hpp"
#include "temp_folder.hpp"
#include "veltrano/backend/commands.hpp"
#include "veltrano/build_settings.hpp"
#include "veltrano/engine/codec.hpp"
#include "veltrano/model/json.hpp"
#include "veltrano/shell/task_runtime.hpp"

namespace veltrano::backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Answers;
using testing::InlineRuntime;
using testing::read_file;
using testing::RecordingOpener;
using testing::ScriptedDialogs;
using testing::TempFolder;

// Expected texts are compared byte for byte: broken is the answer after a fault has broken the
// session, stale the one for an outdated generation or revision, superseded the one for a render
// overtaken by a newer request.
const std::string broken = "处理状态异常，请重启软件";
const std::string stale = "设置已改变，请重新预览";
const std::string superseded = "预览已被更新的设置替代";
const std::string no_exiftool_warning = "缺少拍摄信息读取工具 ExifTool；可点击“文字/Logo设置”手动填写";

// A smooth RGB gradient written as PNG.
void write_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  // Three bytes per pixel with no row padding; widening to size_t before multiplying keeps
  // width*height*3 from overflowing 32 bits.
  engine::Bytes pixels(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 3];
      // Red rises with x and green with y while blue stays 128; at x = 450 of width 900, red is
      // 450*255/900 = 127.
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = 128;
    }
  }
  // ASSERT_NE in a void helper only returns from the helper, so the test that called it goes on.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  auto written = engine::encode_png(
      pixels.data(), width, height, 3, {},
      [&](const std::uint8_t* data, std::size_t size) { return std::fwrite(data, 1, size, file) == size ? 0 : EIO; });
  std::fclose(file);
  ASSERT_TRUE(written) << written.error();
}

// Looks for the letters P, N and G at bytes 1 to 3 of a byte answer longer than 8 bytes; JSON and
// error answers never pass.
bool is_png(const Answer& answer) {
  return answer.kind == Answer::Kind::bytes && answer.bytes.size() > 8 && answer.bytes[1] == 'P' &&
         answer.bytes[2] == 'N' && answer.bytes[3] == 'G';
}

class Dispatcher : public ::testing::Test {
 protected:
  // Every Backend here shares the fixture's session, dialogs, opener and inline runtime, and the
  // executable folder is the temp folder, so tools, licenses and data are looked up there; the
  // test photo is 900 by 600.
  Dispatcher() {
    backend_ = std::make_shared<const Backend>(
        Backend{session_, dialogs_, opener_, runtime_, [this] { return Outcome<fs::path>(folder_.path()); }});
    write_png(photo_, 900, 600);
  }

  // Runs one command and returns its one answer.
  Answer invoke(const std::string& command, json args = json::object()) {
    auto answers = std::make_shared<Answers>();
    // The command must be known (true) and must have answered exactly once by the time the handler
    // returns, since the inline runtime runs every task at once.
    EXPECT_TRUE(invoke_handler(backend_, testing::request_for(command, std::move(args), answers))) << command;
    EXPECT_EQ(answers->received.size(), 1u) << command;
    // With no answer, a placeholder error keeps callers from reading an empty list.
    return answers->received.empty() ? Answer::error("(no answer)") : answers->received.front();
  }

  // The error text of an answer, or a text no message equals.
  std::string error_of(const std::string& command, json args = json::object()) {
    Answer answer = invoke(command, std::move(args));
    // A non-error answer becomes a text that starts with "(answered", which no expected message
    // equals.
    return answer.kind == Answer::Kind::error ? answer.text : "(answered " + answer.text + ")";
  }

  json json_of(const std::string& command, json args = json::object()) {
    Answer answer = invoke(command, std::move(args));
    EXPECT_EQ(answer.kind, Answer::Kind::json) << command << " answered " << answer.text;
    // A non-JSON answer gives null JSON, so a later at() throws and the test fails there.
    return answer.kind == Answer::Kind::json ? json::parse(answer.text) : json();
  }

  std::uint64_t open(const fs::path& photo) {
    // The dialog answer is queued first; open_photo takes it from the front.
    dialogs_.pick_answers.push_back(std::optional<fs::path>(photo));
    return json_of("open_photo").at("generation").get<std::uint64_t>();
  }

  // The title and camera are the only non-empty footer fields, so a render with these arguments
  // has two text layers; the bar is 12 percent and the JPEG quality 90.
  static json render_args(std::uint64_t generation, std::uint64_t request_id, std::string title = "Veltrano") {
    return {{"generation", generation},
            {"requestId", request_id},
            {"footer",
             {{"title", title}, {"camera", "Cam"}, {"lens", ""}, {"exposure", ""}, {"date", ""}, {"signature", ""}}},
            {"barPercent", 12},
            {"jpegQuality", 90},
            {"positions", json::object()},
            {"frameStyle", "bar"},
            {"palette", "light"},
            {"frameOptions", json::object()}};
  }

  // Renders and answers the preview record.
  json render(std::uint64_t generation, std::uint64_t request_id, std::string title = "Veltrano") {
    return json_of("render_preview", render_args(generation, request_id, std::move(title)));
  }

  // Opens the test photo and commits one render; answers its revision.
  std::uint64_t committed_preview(std::uint64_t request_id = 1) {
    // On a fresh fixture this gives generation 1 and revision 2: one revision for the open and one
    // for the render.
    std::uint64_t generation = open(photo_);
    std::uint64_t revision = render(generation, request_id).at("revision").get<std::uint64_t>();
    // A commit answers JSON null; any other answer text fails the check.
    EXPECT_EQ(invoke("commit_preview", {{"generation", generation}, {"revision", revision}}).text, "null");
    return revision;
  }

  Session snapshot() {
    // The session is copied under its lock so the test reads one consistent state without holding
    // the lock afterwards.
    auto guard = session_->lock();
    EXPECT_TRUE(guard);
    Session copy = **guard;
    return copy;
  }

  // The counter is the highest request id seen for the current photo: a render with id 4 leaves it
  // at 4, and a cancel with a lower id or another generation leaves it there.
  std::uint64_t counter() { return snapshot().cancel_watermark->load(); }

  TempFolder folder_;
  fs::path photo_ = folder_.path() / "IMG_0001.png";
  SharedSession session_ = std::make_shared<SessionMutex>();
  ScriptedDialogs dialogs_;
  RecordingOpener opener_;
  InlineRuntime runtime_;
  std::shared_ptr<const Backend> backend_;
};

TEST_F(Dispatcher, UnknownNamesAreLeftToTheShell) {
  // A trailing space, a different case, an empty name and a near name must all be unknown.
  for (std::string name : {"open_photo ", "Open_photo", "", "preview"}) {
    auto answers = std::make_shared<Answers>();
    InvokeRequest request = testing::request_for(name, json::object(), answers);
    // The copy keeps the responder alive as the shell does; the backend must not answer through
    // it.
    Responder shell_copy = request.respond;  // the shell keeps one to answer unknown commands itself
    EXPECT_FALSE(invoke_handler(backend_, std::move(request))) << name;
    EXPECT_TRUE(answers->received.empty()) << name;
  }
  // An unknown name spawns no task.
  EXPECT_EQ(runtime_.spawned, 0);
}

TEST_F(Dispatcher, InlineCommandsRunAtOnceAndTheOthersAsTasks) {
  struct Case {
    std::string command;
    int tasks;
    int blocking;
  };
  // cancel_preview and open_about_resource answer without any task, open_photo and list_styles
  // spawn one worker and one blocking task, the rest one worker task; the args carry every key
  // these commands read, so each one gets past the argument checks.
  const std::vector<Case> cases = {
      {"cancel_preview", 0, 0},  {"open_about_resource", 0, 0}, {"commit_preview", 1, 0}, {"preview_image", 1, 0},
      {"preview_overlay", 1, 0}, {"preview_layer", 1, 0},       {"open_photo", 1, 1},     {"list_styles", 1, 1},
  };
  for (const Case& c : cases) {
    // A fresh runtime per case, so each case's spawn counts start at zero.
    InlineRuntime fresh;
    auto backend =
        std::make_shared<const Backend>(Backend{session_, dialogs_, opener_, fresh, backend_->executable_folder});
    auto answers = std::make_shared<Answers>();
    json args = {{"generation", 0}, {"requestId", 0}, {"revision", 0}, {"index", 0}, {"resource", "website"}};
    ASSERT_TRUE(invoke_handler(backend, testing::request_for(c.command, args, answers)));
    EXPECT_EQ(answers->received.size(), 1u) << c.command;
    EXPECT_EQ(fresh.spawned, c.tasks) << c.command;
    EXPECT_EQ(fresh.spawned_blocking, c.blocking) << c.command;
  }
}

TEST_F(Dispatcher, ArgumentErrorsNameTheFirstFailingKeyBeforeAnyWork) {
  // 300 is out of range for a u8; the expected text is built with the same helpers, so only the
  // key and the detail are checked.
  json bad_bar = render_args(1, 1);
  bad_bar["barPercent"] = 300;
  EXPECT_EQ(error_of("render_preview", bad_bar),
            model::invalid_argument_text("render_preview", "barPercent", model::u8_from_value(json(300)).error()));

  struct Case {
    std::string command;
    json args;
    std::string key;
  };
  // no_generation still has barPercent 300, so the error naming generation shows the missing key
  // is reported before the bad value after it.
  json no_generation = bad_bar;
  no_generation.erase("generation");
  json no_frame_options = render_args(1, 1);
  no_frame_options.erase("frameOptions");
  const std::vector<Case> cases = {
      {"render_preview", no_generation, "generation"},
      {"render_preview", no_frame_options, "frameOptions"},
      {"cancel_preview", {{"generation", 1}}, "requestId"},
      {"cancel_preview", {{"generation", -1}, {"requestId", 1}}, "generation"},
      {"preview_layer", {{"revision", 1}, {"index", "0"}}, "index"},
      {"export_current", {{"revision", 1}, {"format", 1}}, "format"},
      {"save_style", {{"style", {{"name", "A"}}}, {"replace", false}}, "style"},
      {"rename_style", {{"oldName", "A"}}, "newName"},
      {"open_about_resource", json::object(), "resource"},
  };
  for (const Case& c : cases) {
    std::string error = error_of(c.command, c.args);
    // Only the prefix is compared, since the detail after the key differs per case.
    EXPECT_TRUE(error.starts_with(model::invalid_argument_text(c.command, c.key, ""))) << error;
  }
  // No blocking task ran and no dialog opened, so every argument error was answered before any
  // work.
  EXPECT_EQ(runtime_.spawned_blocking, 0);
  EXPECT_TRUE(dialogs_.pick_calls.empty());
}

TEST_F(Dispatcher, OpeningWithoutExifToolWarnsAndLeavesTheFooterEmpty) {
  dialogs_.pick_answers.push_back(std::optional<fs::path>(photo_));
  json record = json_of("open_photo");
  // Generation 1 on a fresh session; with no tool in the program folder the footer stays empty and
  // the warning is set.
  EXPECT_EQ(record, json::parse(R"({"generation":1,"name":"IMG_0001.png",
      "footer":{"title":"","camera":"","lens":"","exposure":"","date":"","signature":""},
      "warning":"缺少拍摄信息读取工具 ExifTool；可点击“文字/Logo设置”手动填写"})"));
  ASSERT_EQ(dialogs_.pick_calls.size(), 1u);
  ASSERT_EQ(dialogs_.pick_calls[0].size(), 1u);
  // The filter name and its three extensions are what the open dialog is asked to show.
  EXPECT_EQ(dialogs_.pick_calls[0][0].name, "照片");
  EXPECT_EQ(dialogs_.pick_calls[0][0].extensions, (std::vector<std::string>{"jpg", "jpeg", "png"}));

  // A folder of the tool's name counts as missing.
  fs::create_directories(folder_.path() / "tools/exiftool/exiftool");
  dialogs_.pick_answers.push_back(std::optional<fs::path>(photo_));
  EXPECT_EQ(json_of("open_photo").at("warning"), no_exiftool_warning);
}

TEST_F(Dispatcher, RealExifToolFillsTheFooter) {
  // Needs a system exiftool; the test is skipped without one.
  if (!fs::exists("/usr/bin/exiftool")) GTEST_SKIP() << "exiftool is not installed";
  fs::path tool = folder_.path() / "tools/exiftool/exiftool";
  fs::create_directories(tool.parent_path());
  // A script at the tool path forwards every argument to the system exiftool, so the backend's
  // lookup inside the program folder finds a working tool.
  testing::write_file(tool, "#!/bin/sh\nexec /usr/bin/exiftool \"$@\"\n");
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Writes the four tags into the PNG in place; std::system returns 0 when exiftool succeeds.
  ASSERT_EQ(std::system(("/usr/bin/exiftool -q -overwrite_original -Make=Maker -Model='Model X' "
                         "-LensModel='Lens 50mm' -DateTimeOriginal='2024:05:01 10:20:30' " +
                         photo_.string())
                            .c_str()),
            0);
  dialogs_.pick_answers.push_back(std::optional<fs::path>(photo_));
  json record = json_of("open_photo");
  EXPECT_EQ(record.at("footer").at("camera"), "Model X");
  EXPECT_EQ(record.at("footer").at("lens"), "Lens 50mm");
  EXPECT_EQ(record.at("footer").at("date"), "2024:05:01 10:20:30");
  // A tool run that succeeds leaves the warning null.
  EXPECT_TRUE(record.at("warning").is_null()) << record.dump();
}

// A stand-in tool that ignores its input and prints a fixed answer.
void install_fake_exiftool(const fs::path& program_folder, const std::string& answer) {
  fs::path tool = program_folder / "tools/exiftool/exiftool";
  fs::create_directories(tool.parent_path());
  // The script reads its input to the end so a writer to it never blocks, then prints the answer;
  // the answer is put in single quotes, so it must not contain one.
  testing::write_file(tool, "#!/bin/sh\ncat > /dev/null\nprintf '%s' '" + answer + "'\n");
  // owner_all includes execute permission, which the backend needs to run the script.
  fs::permissions(tool, fs::perms::owner_all);
}

TEST_F(Dispatcher, ExifToolsOwnWarningAndFailureBecomeThePhotoWarning) {
  // The tool's own Warning becomes the photo warning, while its Model still fills the camera
  // field.
  install_fake_exiftool(folder_.path(), R"([{"Model":"Model X","Warning":"Bad MakerNotes"}])");
  dialogs_.pick_answers.push_back(std::optional<fs::path>(photo_));
  json warned = json_of("open_photo");
  EXPECT_EQ(warned.at("warning"), "Bad MakerNotes");
  EXPECT_EQ(warned.at("footer").at("camera"), "Model X");

  // The same path is overwritten, so the second open runs the failing tool.
  install_fake_exiftool(folder_.path(), R"([{"Error":"File format error"}])");
  dialogs_.pick_answers.push_back(std::optional<fs::path>(photo_));
  json failed = json_of("open_photo");
  std::string warning = failed.at("warning").get<std::string>();
  EXPECT_TRUE(warning.starts_with("拍摄信息读取失败：")) << warning;
  EXPECT_TRUE(warning.ends_with("；可点击“文字/Logo设置”手动填写")) << warning;
  EXPECT_EQ(failed.at("footer").at("camera"), "");
  // A failed read does not stop the open: the photo is opened as generation 2 with an empty
  // footer.
  EXPECT_EQ(failed.at("generation"), 2);
}

TEST_F(Dispatcher, CancelledOpenChangesNothing) {
  // Leaves generation 1 and revision 2 committed.
  std::uint64_t revision = committed_preview();
  // An empty optional is a cancelled dialog.
  dialogs_.pick_answers.push_back(std::optional<fs::path>());
  // A cancelled open answers JSON null and leaves generation, revision and committed preview as
  // they were.
  EXPECT_EQ(invoke("open_photo").text, "null");
  Session state = snapshot();
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(state.revision, revision);
  EXPECT_TRUE(state.committed_preview);
  EXPECT_TRUE(is_png(invoke("preview_image", {{"revision", revision}})));
}

TEST_F(Dispatcher, StaleGenerationsAndRevisions) {
  // With no photo, generation 0 is refused, yet the counter is still raised to the request id 1.
  EXPECT_EQ(error_of("render_preview", render_args(0, 1)), "请先选择照片");
  EXPECT_EQ(counter(), 1u);  // raised although there is no photo
  // Generation 1 before any open names a photo that is not open.
  EXPECT_EQ(error_of("render_preview", render_args(1, 2)), "照片已切换，请重新预览");

  std::uint64_t generation = open(photo_);
  ASSERT_EQ(generation, 1u);
  // Opening resets the counter for the new photo.
  EXPECT_EQ(counter(), 0u);  // a new counter for the new photo
  json record = render(generation, 4);
  std::uint64_t revision = record.at("revision").get<std::uint64_t>();
  EXPECT_EQ(revision, 2u);  // one for the open, one for the render

  // Cancels of another generation, or with a lower id, leave the counter alone.
  EXPECT_EQ(invoke("cancel_preview", {{"generation", 0}, {"requestId", 9}}).text, "null");
  EXPECT_EQ(invoke("cancel_preview", {{"generation", 1}, {"requestId", 3}}).text, "null");
  // The render with id 4 raised the counter to 4; neither cancel above changed it.
  EXPECT_EQ(counter(), 4u);

  // Another generation, an older revision and a newer revision are all stale.
  EXPECT_EQ(error_of("commit_preview", {{"generation", 0}, {"revision", revision}}), stale);
  EXPECT_EQ(error_of("commit_preview", {{"generation", 1}, {"revision", revision - 1}}), stale);
  EXPECT_EQ(error_of("preview_image", {{"revision", revision + 1}}), stale);
  // Generation 2 has not been opened yet.
  EXPECT_EQ(error_of("render_preview", render_args(2, 5)), "照片已切换，请重新预览");
  // The exact pair still commits after the refused attempts, so they changed nothing.
  EXPECT_EQ(invoke("commit_preview", {{"generation", 1}, {"revision", revision}}).text, "null");
}

TEST_F(Dispatcher, CommitAfterAHigherCancelIsRefusedAndThePreviewStaysPending) {
  std::uint64_t generation = open(photo_);
  // Rendered with request id 5; the cancel below uses 6, above it.
  std::uint64_t revision = render(generation, 5).at("revision").get<std::uint64_t>();
  EXPECT_EQ(invoke("cancel_preview", {{"generation", generation}, {"requestId", 6}}).text, "null");
  // The commit is refused because a request newer than the render has been seen; the preview stays
  // pending and can still be served.
  EXPECT_EQ(error_of("commit_preview", {{"generation", generation}, {"revision", revision}}), stale);
  EXPECT_TRUE(snapshot().pending_preview);
  EXPECT_FALSE(snapshot().committed_preview);
  EXPECT_TRUE(is_png(invoke("preview_image", {{"revision", revision}})));
}

TEST_F(Dispatcher, TwoCommitsOfOneRevision) {
  std::uint64_t generation = open(photo_);
  json record = render(generation, 1);
  std::uint64_t revision = record.at("revision").get<std::uint64_t>();
  // Bytes taken before the commit, to compare with those served afterwards.
  Answer before = invoke("preview_image", {{"revision", revision}});
  json commit = {{"generation", generation}, {"revision", revision}};
  EXPECT_EQ(invoke("commit_preview", commit).text, "null");
  // Nothing is pending after the first commit, so the second gets the not-finished message.
  EXPECT_EQ(error_of("commit_preview", commit), "预览尚未完成");
  Answer after = invoke("preview_image", {{"revision", revision}});
  ASSERT_TRUE(is_png(after));
  // The commit moves the same preview, so the served bytes do not change.
  EXPECT_EQ(after.bytes, before.bytes);
  Session state = snapshot();
  EXPECT_FALSE(state.pending_preview);
  EXPECT_EQ(state.committed_revision, revision);
  // The JPEG quality of the render is kept with the committed preview.
  EXPECT_EQ(state.committed_jpeg_quality, 90);
}

TEST_F(Dispatcher, RasterCommandsServeThePreviewOfTheirRevision) {
  std::uint64_t generation = open(photo_);
  // Before any render, a preview request gets the no-preview message.
  EXPECT_EQ(error_of("preview_image", {{"revision", 1}}), "请先生成预览");
  json record = render(generation, 1);
  std::uint64_t revision = record.at("revision").get<std::uint64_t>();
  std::size_t layers = record.at("layers").size();
  ASSERT_EQ(layers, 2u);  // title and camera

  EXPECT_TRUE(is_png(invoke("preview_image", {{"revision", revision}})));
  EXPECT_TRUE(is_png(invoke("preview_overlay", {{"revision", revision}})));
  for (std::size_t i = 0; i < layers; ++i) {
    Answer layer = invoke("preview_layer", {{"revision", revision}, {"index", i}});
    ASSERT_TRUE(is_png(layer));
    // The render encoded every layer before publishing; the command only copies.
    EXPECT_EQ(layer.bytes, *snapshot().pending_preview->layers[i].png->get());
  }
  // An index equal to the layer count is one past the end.
  EXPECT_EQ(error_of("preview_layer", {{"revision", revision}, {"index", layers}}), "文字预览不存在，请重新预览");

  // Without any text there is neither a layer nor an overlay.
  json empty = render_args(generation, 2, "");
  // Title and camera empty: the footer has no text at all.
  empty["footer"]["camera"] = "";
  json bare = json_of("render_preview", empty);
  std::uint64_t bare_revision = bare.at("revision").get<std::uint64_t>();
  EXPECT_TRUE(bare.at("overlay").is_null());
  EXPECT_EQ(error_of("preview_layer", {{"revision", bare_revision}, {"index", 0}}), "文字预览不存在，请重新预览");
  EXPECT_EQ(error_of("preview_overlay", {{"revision", bare_revision}}), "底栏预览不存在，请重新预览");
  // The newer render made the first revision stale although nothing was committed.
  EXPECT_EQ(error_of("preview_image", {{"revision", revision}}), stale);

  // After another photo is opened: the old revision is stale, the new one has no preview yet.
  std::uint64_t second = open(photo_);
  EXPECT_EQ(second, 2u);
  // The open adds one revision.
  std::uint64_t new_revision = bare_revision + 1;
  for (std::string command : {"preview_image", "preview_overlay", "preview_layer"}) {
    // The extra index key does not change the answer of the commands that take no index.
    EXPECT_EQ(error_of(command, {{"revision", bare_revision}, {"index", 0}}), stale) << command;
    EXPECT_EQ(error_of(command, {{"revision", new_revision}, {"index", 0}}), "请先生成预览") << command;
  }
}

TEST_F(Dispatcher, PreviewRecordCopiesTheRender) {
  std::uint64_t generation = open(photo_);
  json record = render(generation, 1);
  engine::SharedPreview preview = snapshot().pending_preview;
  ASSERT_TRUE(preview);
  // Revision 2; the record is built from the published preview with the backend's own function.
  model::PreviewRecord expected = build_preview_record(*preview, 2);
  EXPECT_EQ(record, json::parse(model::serialize_preview_record(expected)));
  EXPECT_EQ(record.at("width"), record.at("geometry").at("width"));
  EXPECT_EQ(record.at("photoWidth"), 900);
  EXPECT_EQ(record.at("barHeight"), 72);  // 12 % of the shorter side 600
  EXPECT_EQ(record.at("colorNotice"), "原图无 ICC，按 sRGB 处理");
  EXPECT_EQ(record.at("layers").at(0).at("field"), "title");
  EXPECT_EQ(record.at("layers").at(0).at("assetId"), preview->layers[0].id);
  EXPECT_EQ(record.at("backgroundId"), preview->background->id);

  // Omitted and null text options render as the defaults.
  json with_null = render_args(generation, 2);
  with_null["textOptions"] = nullptr;
  json with_defaults = render_args(generation, 3);
  model::TextOptions defaults;
  std::string defaults_json;
  model::serialize_text_options_compact(defaults_json, defaults);
  with_defaults["textOptions"] = json::parse(defaults_json);
  json a = json_of("render_preview", with_null);
  json b = json_of("render_preview", with_defaults);
  EXPECT_EQ(a.at("layers"), record.at("layers"));  // unchanged layers keep their ids
  EXPECT_EQ(b.at("layers"), record.at("layers"));
}

TEST_F(Dispatcher, ThePhotoIsDecodedOnceAndCachedPerGeneration) {
  std::uint64_t generation = open(photo_);
  // An open alone does not decode the photo.
  EXPECT_FALSE(snapshot().source_cache);
  render(generation, 1);
  engine::SharedPhoto cached = snapshot().source_cache;
  ASSERT_TRUE(cached);
  render(generation, 2, "Other");
  // The same pointer after a second render shows the photo was not decoded again.
  EXPECT_EQ(snapshot().source_cache, cached);
  open(photo_);
  // A new open drops the cache, even for the same file.
  EXPECT_FALSE(snapshot().source_cache);

  // A photo that fails to decode is never cached and answers the engine's text each time.
  fs::path broken_photo = folder_.path() / "broken.png";
  testing::write_file(broken_photo, "not an image");
  // Third generation, for a file that is not an image.
  std::uint64_t third = open(broken_photo);
  std::string first = error_of("render_preview", render_args(third, 1));
  EXPECT_EQ(error_of("render_preview", render_args(third, 2)), first);
  // The decode error text is passed through as it stands.
  EXPECT_EQ(first, "当前仅接受 JPEG 或 PNG 输入");
  EXPECT_FALSE(snapshot().source_cache);
}

TEST_F(Dispatcher, OnlyTheNewerOfTwoOverlappingRendersPublishes) {
  std::uint64_t generation = open(photo_);

  // Request 6 reaches the backend while 5 is rendering: it raises the counter
  // just before 5 takes the lock to publish.
  int acquisitions = 0;
  // The hook runs inside every session lock; on the third one it raises the counter to 6 under the
  // lock, so request 5 finds itself overtaken.
  session_->set_lock_hook([&](Session& state) {
    if (++acquisitions == 3) raise_counter(*state.cancel_watermark, 6);
  });
  EXPECT_EQ(error_of("render_preview", render_args(generation, 5)), superseded);
  session_->set_lock_hook(nullptr);
  // Revision stays at 1 from the open: the overtaken render published nothing.
  EXPECT_EQ(snapshot().revision, 1u);
  EXPECT_FALSE(snapshot().pending_preview);

  json newer = render(generation, 6);
  // Revision 2 follows the open's 1 directly, so the overtaken render used no revision.
  EXPECT_EQ(newer.at("revision"), 2);
  // Request 5 arriving only now is superseded at once and publishes nothing.
  EXPECT_EQ(error_of("render_preview", render_args(generation, 5)), superseded);
  // The late request 5 left request 6 pending.
  EXPECT_EQ(snapshot().pending_request_id, 6u);
  EXPECT_EQ(invoke("commit_preview", {{"generation", generation}, {"revision", 2}}).text, "null");
}

// On the real runtime the renders run side by side in any order; whatever the
// order, the newest request publishes last and is the one that can be committed.
TEST_F(Dispatcher, ConcurrentRendersOnTheRealRuntimeLeaveTheNewestPending) {
  std::uint64_t generation = open(photo_);
  shell::ThreadTaskRuntime threads;
  auto backend =
      std::make_shared<const Backend>(Backend{session_, dialogs_, opener_, threads, backend_->executable_folder});
  constexpr std::uint64_t newest = 6;
  std::vector<std::future<Answer>> answers;
  // All six renders are handed over before any answer is awaited, so they can run side by side.
  for (std::uint64_t id = 1; id <= newest; ++id) {
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    // Each responder fulfils only its own promise; a second answer on one request would throw from
    // set_value.
    Responder respond([promise](Answer answer) { promise->set_value(std::move(answer)); });
    ASSERT_TRUE(invoke_handler(
        backend, {"render_preview", render_args(generation, id, "Title " + std::to_string(id)), respond}));
  }
  std::set<std::uint64_t> revisions;
  std::uint64_t newest_revision = 0;
  for (std::uint64_t id = 1; id <= newest; ++id) {
    auto& future = answers[id - 1];
    // A 60-second bound turns a hang into a failure.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Answer answer = future.get();
    if (answer.kind == Answer::Kind::error) {
      EXPECT_EQ(answer.text, superseded) << id;
      // Only older requests may be overtaken; the newest must publish.
      EXPECT_NE(id, newest);
      continue;
    }
    std::uint64_t revision = json::parse(answer.text).at("revision").get<std::uint64_t>();
    // No two publishing renders may share a revision.
    EXPECT_TRUE(revisions.insert(revision).second) << "two renders share revision " << revision;
    if (id == newest) newest_revision = revision;
  }
  ASSERT_NE(newest_revision, 0u) << "the newest render did not publish";
  // The highest revision must belong to the newest request.
  EXPECT_EQ(*revisions.rbegin(), newest_revision);
  EXPECT_EQ(snapshot().pending_request_id, newest);
  EXPECT_EQ(invoke("commit_preview", {{"generation", generation}, {"revision", newest_revision}}).text, "null");
}

TEST_F(Dispatcher, RenderOfAReplacedPhotoNeverCachesIt) {
  std::uint64_t generation = open(photo_);
  // Another photo is opened while the render decodes: its second lock finds a new generation.
  int acquisitions = 0;
  // On the second lock, generation and revision are raised as opening another photo would raise
  // them.
  session_->set_lock_hook([&](Session& state) {
    if (++acquisitions == 2) {
      state.generation += 1;
      state.revision += 1;
    }
  });
  EXPECT_EQ(error_of("render_preview", render_args(generation, 1)), "照片已切换，请重新预览");
  session_->set_lock_hook(nullptr);
  // A decode finished for a generation that is no longer current must not be cached.
  EXPECT_FALSE(snapshot().source_cache);
}

// A named pipe, a device or a folder chosen as the photo is refused before
// ExifTool runs, and the current photo stays.
TEST_F(Dispatcher, APhotoThatIsNoRegularFileIsRefusedBeforeExifTool) {
  std::uint64_t revision = committed_preview();
  const fs::path ran = folder_.path() / "exiftool ran";
  fs::path tool = folder_.path() / "tools/exiftool/exiftool";
  fs::create_directories(tool.parent_path());
  // The script creates a marker file when it runs, so the marker's absence proves the tool never
  // ran.
  testing::write_file(tool, "#!/bin/sh\ncat > /dev/null\n: > '" + ran.string() + "'\nprintf '[{}]'\n");
  fs::permissions(tool, fs::perms::owner_all);
  const fs::path pipe = folder_.path() / "pipe.jpg";
  // A named pipe with the photo's extension.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A symlink to /dev/zero: a character device reached through a name ending in .jpg.
  fs::create_symlink("/dev/zero", folder_.path() / "zero.jpg");
  fs::create_directory(folder_.path() / "folder.png");
  const std::pair<fs::path, std::string> cases[] = {
      {pipe, "文件操作失败：pipe.jpg 不是普通文件"},
      {folder_.path() / "zero.jpg", "文件操作失败：zero.jpg 不是普通文件"},
      {folder_.path() / "folder.png", "文件操作失败：Is a directory"},
  };
  for (const auto& [path, message] : cases) {
    dialogs_.pick_answers.push_back(std::optional<fs::path>(path));
    EXPECT_EQ(error_of("open_photo"), message);
    EXPECT_FALSE(fs::exists(ran)) << path;
  }
  // After the three refusals the session still holds the first photo and its committed preview.
  Session state = snapshot();
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(state.revision, revision);
  EXPECT_EQ(state.photo_path, photo_);
  EXPECT_TRUE(is_png(invoke("preview_image", {{"revision", revision}})));
}

// The photo replaced by a named pipe after it was opened: the render answers
// at once, and the runtime's one blocking thread is still there for the next
// command. Opening a pipe could wait for ever, so each answer has a generous
// deadline, after which the pipe is given a writer that frees a waiting
// render: a regression fails the test instead of hanging it.
TEST_F(Dispatcher, RenderOfAPhotoReplacedByAPipeAnswersAndLosesNoThread) {
  std::uint64_t generation = open(photo_);
  // The opened photo is replaced by a named pipe under the same name.
  fs::remove(photo_);
  ASSERT_EQ(::mkfifo(photo_.c_str(), 0600), 0);
  // A single blocking thread, so a render stuck on the pipe would starve the next command.
  shell::ThreadTaskRuntime threads(shell::ThreadTaskRuntime::Limits{.workers = 2, .max_blocking = 1});
  auto backend =
      std::make_shared<const Backend>(Backend{session_, dialogs_, opener_, threads, backend_->executable_folder});
  auto render_on_threads = [&](std::uint64_t request_id) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    Responder respond([promise](Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(invoke_handler(backend, {"render_preview", render_args(generation, request_id), respond}));
    const bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "render " << request_id << " did not answer";
    // After the deadline, a non-blocking writer is opened every 10 ms; such an open succeeds only
    // while a reader waits on the pipe, and opening it releases that reader.
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      const int writer = ::open(photo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    return answer.get();
  };

  Answer refused = render_on_threads(1);
  EXPECT_EQ(refused.kind, Answer::Kind::error);
  EXPECT_EQ(refused.text, "文件操作失败：IMG_0001.png 不是普通文件");

  fs::remove(photo_);
  // A real file again; this render succeeding shows the blocking thread is free.
  write_png(photo_, 900, 600);
  Answer rendered = render_on_threads(2);
  EXPECT_EQ(rendered.kind, Answer::Kind::json) << rendered.text;
}

TEST_F(Dispatcher, AFaultWhileHoldingTheLockBreaksTheSession) {
  std::uint64_t revision = committed_preview();
  // Every lock now throws, so the commit fails with the task-failure text.
  session_->set_lock_hook([](Session&) { throw std::runtime_error("injected fault"); });
  EXPECT_EQ(error_of("commit_preview", {{"generation", 1}, {"revision", revision}}),
            failed_task_text("injected fault"));
  session_->set_lock_hook(nullptr);

  dialogs_.pick_answers.push_back(std::optional<fs::path>(photo_));
  // Dialog answers are queued so a command that reached a dialog would take one; save_calls
  // staying empty shows export stopped before its dialog.
  dialogs_.save_answers.push_back(std::optional<fs::path>(folder_.path() / "out.jpg"));
  EXPECT_EQ(error_of("cancel_preview", {{"generation", 1}, {"requestId", 9}}), broken);
  EXPECT_EQ(error_of("commit_preview", {{"generation", 1}, {"revision", revision}}), broken);
  EXPECT_EQ(error_of("preview_image", {{"revision", revision}}), broken);
  EXPECT_EQ(error_of("render_preview", render_args(1, 10)), broken);
  EXPECT_EQ(error_of("export_current", {{"revision", revision}, {"format", "jpg"}}), broken);
  EXPECT_EQ(error_of("open_photo"), broken);
  EXPECT_TRUE(dialogs_.save_calls.empty());
  // Commands that do not need the session go on working.
  EXPECT_EQ(invoke("list_styles").text, "[]");
}

TEST_F(Dispatcher, AFaultInAnInlineCommandIsAnsweredOnce) {
  // In an inline command, the fault is answered once; invoke checks there is exactly one answer.
  session_->set_lock_hook([](Session&) { throw std::runtime_error("injected fault"); });
  EXPECT_EQ(error_of("cancel_preview", {{"generation", 0}, {"requestId", 1}}), failed_task_text("injected fault"));
  session_->set_lock_hook(nullptr);
  // The fault broke the session, so the same cancel now gets the broken message.
  EXPECT_EQ(error_of("cancel_preview", {{"generation", 0}, {"requestId", 1}}), broken);
}

TEST(ExportNames, ProposedNameAndForcedExtension) {
  struct Proposed {
    fs::path photo;
    std::string format;
    std::string name;
  };
  // The proposed name is the photo's name without its last extension, plus "_watermark" and the
  // format; a name starting with a dot keeps it, and a path ending in a slash gives
  // "_watermark.jpg".
  for (const Proposed& c : std::vector<Proposed>{
           {"/p/DSC01234.JPG", "jpg", "DSC01234_watermark.jpg"},
           {"/p/trip.final.png", "png", "trip.final_watermark.png"},
           {"/p/.hidden", "jpg", ".hidden_watermark.jpg"},
           {"/p/noextension", "png", "noextension_watermark.png"},
           {"/p/", "jpg", "_watermark.jpg"},
       }) {
    EXPECT_EQ(proposed_export_name(c.photo, c.format), c.name) << c.photo;
  }
  struct Forced {
    fs::path chosen;
    fs::path written;
  };
  // Only the last extension is replaced, a matching one is kept, and a name without one gets it
  // added.
  for (const Forced& c : std::vector<Forced>{
           {"/o/result", "/o/result.jpg"},
           {"/o/result.png", "/o/result.jpg"},
           {"/o/a.b.c", "/o/a.b.jpg"},
           {"/o/result.jpg", "/o/result.jpg"},
           {"/o/.hidden", "/o/.hidden.jpg"},
       }) {
    EXPECT_EQ(with_export_extension(c.chosen, "jpg"), c.written) << c.chosen;
  }
}

TEST_F(Dispatcher, ExportRefusesBadFormatsAndUncommittedPreviewsWithoutADialog) {
  // The format is matched exactly: upper case, "jpeg" and an empty format are refused.
  for (std::string format : {"JPG", "jpeg", ""}) {
    EXPECT_EQ(error_of("export_current", {{"revision", 0}, {"format", format}}), "不支持的导出格式") << format;
  }
  // Nothing committed at revision 0, and then a preview rendered but not committed: both get the
  // same message.
  EXPECT_EQ(error_of("export_current", {{"revision", 0}, {"format", "jpg"}}), "请等待当前设置的预览完成");
  std::uint64_t generation = open(photo_);
  std::uint64_t revision = render(generation, 1).at("revision").get<std::uint64_t>();
  EXPECT_EQ(error_of("export_current", {{"revision", revision}, {"format", "jpg"}}), "请等待当前设置的预览完成");
  // None of these refusals reached the save dialog.
  EXPECT_TRUE(dialogs_.save_calls.empty());
}

TEST_F(Dispatcher, ExportWritesTheCommittedPreviewUnderTheForcedExtension) {
  std::uint64_t revision = committed_preview();
  fs::path out = folder_.path() / "out";
  fs::create_directory(out);
  dialogs_.save_answers.push_back(std::optional<fs::path>(out / "final.png"));
  // The chosen final.png is written and answered as final.jpg.
  json written = json_of("export_current", {{"revision", revision}, {"format", "jpg"}});
  EXPECT_EQ(written, (out / "final.jpg").string());
  std::string bytes = read_file(out / "final.jpg");
  ASSERT_GE(bytes.size(), 3u);
  // The file starts with the JPEG start-of-image marker.
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");

  ASSERT_EQ(dialogs_.save_calls.size(), 1u);
  const auto& call = dialogs_.save_calls[0];
  EXPECT_EQ(call.default_name, "IMG_0001_watermark.jpg");
  ASSERT_EQ(call.filters.size(), 1u);
  EXPECT_EQ(call.filters[0].name, "JPG");
  EXPECT_EQ(call.filters[0].extensions, std::vector<std::string>{"jpg"});
  // The dialog starts in the folder of the opened photo.
  EXPECT_EQ(call.start_folder, folder_.path());

  // The same name again: the answer names the file really written.
  dialogs_.save_answers.push_back(std::optional<fs::path>(out / "final"));
  // final.jpg exists already, so the backend writes a different name and answers that one.
  json second = json_of("export_current", {{"revision", revision}, {"format", "jpg"}});
  EXPECT_NE(second, (out / "final.jpg").string());
  EXPECT_TRUE(fs::exists(second.get<std::string>()));

  // Cancelled: null and no file.
  dialogs_.save_answers.push_back(std::optional<fs::path>());
  EXPECT_EQ(invoke("export_current", {{"revision", revision}, {"format", "png"}}).text, "null");
  // Two files: the cancelled export wrote nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

// Names that are not UTF-8 reach the page as text, each ill-formed sequence as
// U+FFFD, while the file is written under the bytes of the chosen path.
TEST_F(Dispatcher, NamesThatAreNotUtf8AreShownProposedAndAnsweredAsText) {
  // The string is split after the escapes so the following letters are not read as more hex
  // digits; the name holds byte sequences that are not UTF-8.
  const fs::path photo = folder_.path() / "IMG\xE2\x82" "A\xFF.png";
  write_png(photo, 900, 600);
  dialogs_.pick_answers.push_back(std::optional<fs::path>(photo));
  json record = json_of("open_photo");
  EXPECT_EQ(record.at("name"), "IMG\uFFFD" "A\uFFFD.png");
  std::uint64_t generation = record.at("generation").get<std::uint64_t>();
  std::uint64_t revision = render(generation, 1).at("revision").get<std::uint64_t>();
  ASSERT_EQ(invoke("commit_preview", {{"generation", generation}, {"revision", revision}}).text, "null");
  const fs::path out = folder_.path() / "out\xF0\x9F\x98";
  fs::create_directory(out);
  dialogs_.save_answers.push_back(std::optional<fs::path>(out / "final"));

  json written = json_of("export_current", {{"revision", revision}, {"format", "jpg"}});
  ASSERT_EQ(dialogs_.save_calls.size(), 1u);
  EXPECT_EQ(dialogs_.save_calls[0].default_name, "IMG\uFFFD" "A\uFFFD_watermark.jpg");
  EXPECT_EQ(dialogs_.save_calls[0].start_folder, folder_.path());
  // The answer shows the folder name as text with the replacement character, while the file exists
  // under the raw bytes.
  EXPECT_EQ(written, (folder_.path() / "out\uFFFD" / "final.jpg").string());
  EXPECT_TRUE(fs::exists(out / "final.jpg"));
}

TEST_F(Dispatcher, ACommitWhileTheSaveDialogIsOpenCancelsTheExport) {
  std::uint64_t revision = committed_preview();
  fs::path target = folder_.path() / "changed.jpg";
  dialogs_.save_answers.push_back(std::optional<fs::path>(target));
  // while_saving runs while the save dialog is open; a new render and commit change the committed
  // revision under it.
  dialogs_.while_saving = [&] {
    std::uint64_t newer = render(1, 2, "Changed").at("revision").get<std::uint64_t>();
    EXPECT_EQ(invoke("commit_preview", {{"generation", 1}, {"revision", newer}}).text, "null");
  };
  EXPECT_EQ(error_of("export_current", {{"revision", revision}, {"format", "jpg"}}), "设置已改变，请重新导出");
  // The export stopped before writing the target.
  EXPECT_FALSE(fs::exists(target));

  // Another photo opened while the dialog is open: the committed preview is gone.
  dialogs_.while_saving = [&] { open(photo_); };
  // The revision committed inside the previous while_saving, which is still current.
  std::uint64_t current = snapshot().committed_revision;
  dialogs_.save_answers.push_back(std::optional<fs::path>(target));
  EXPECT_EQ(error_of("export_current", {{"revision", current}, {"format", "jpg"}}), "设置已改变，请重新导出");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Dispatcher, AboutResources) {
  // A missing folder and a plain file of that name get the same refusal.
  EXPECT_EQ(error_of("open_about_resource", {{"resource", "licenses"}}), "许可目录不存在");
  testing::write_file(folder_.path() / "licenses", "a file, not a folder");
  EXPECT_EQ(error_of("open_about_resource", {{"resource", "licenses"}}), "许可目录不存在");
  fs::remove(folder_.path() / "licenses");
  fs::create_directory(folder_.path() / "licenses");
  EXPECT_EQ(invoke("open_about_resource", {{"resource", "licenses"}}).text, "null");
  EXPECT_EQ(invoke("open_about_resource", {{"resource", "website"}}).text, "null");
  // Resources are matched exactly; a different case, an empty name and a URL are refused.
  for (std::string other : {"Licenses", "", "https://elsewhere.test"}) {
    EXPECT_EQ(error_of("open_about_resource", {{"resource", other}}), "不支持的关于页面操作") << other;
  }
  // Only the two accepted calls reached the opener.
  ASSERT_EQ(opener_.opened.size(), 2u);
  EXPECT_EQ(opener_.opened[0], file_uri(folder_.path() / "licenses"));
  EXPECT_EQ(opener_.opened[1], std::string("https://") + build::web_domain);

  // The opener's error text is answered as it stands.
  opener_.result = std::unexpected(std::string("no handler"));
  EXPECT_EQ(error_of("open_about_resource", {{"resource", "website"}}), "no handler");
}

TEST(FileUri, EncodesEverythingButUnreservedCharactersAndSlashes) {
  // A space becomes %20, and a non-ASCII character is encoded byte by byte in UTF-8.
  EXPECT_EQ(file_uri("/opt/Veltrano 1/licenses"), "file:///opt/Veltrano%201/licenses");
  EXPECT_EQ(file_uri("/a/#?%&\"许"), "file:///a/%23%3F%25%26%22%E8%AE%B8");
}

TEST_F(Dispatcher, StyleCommandsUseTheDataFolderBesideTheProgram) {
  // No styles file yet: an empty list.
  EXPECT_EQ(invoke("list_styles").text, "[]");
  json style = {{"name", "Street"},
                {"settings", {{"barPercent", 12}, {"jpegQuality", 90}, {"format", "jpg"}, {"signature", ""}}}};
  Answer saved = invoke("save_style", {{"style", style}, {"replace", false}});
  ASSERT_EQ(saved.kind, Answer::Kind::json) << saved.text;
  EXPECT_EQ(json::parse(saved.text).at(0).at("name"), "Street");
  // Styles are stored under data in the program folder.
  EXPECT_TRUE(fs::exists(folder_.path() / "data/styles.json"));
  Answer renamed = invoke("rename_style", {{"oldName", "Street"}, {"newName", "Road"}});
  EXPECT_EQ(json::parse(renamed.text).at(0).at("name"), "Road");
  // The style was renamed, so replacing one under its old name is refused.
  EXPECT_EQ(error_of("save_style", {{"style", style}, {"replace", true}}), "所选样式已不存在，请重新加载样式");
}

}  // namespace
}  // namespace veltrano::backend
