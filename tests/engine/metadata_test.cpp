// Shooting information: the strict reader of ExifTool's answer, the footer
// texts made from it, and the run of ExifTool itself, driven through fake
// programs written by the tests and once through the real ExifTool.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fixtures.hpp"
#include "engine/read_metadata_fixture.hpp"
#include "veltrano/engine/metadata.hpp"

extern char** environ;

namespace veltrano::engine {
namespace {

namespace fs = std::filesystem;
namespace fx = veltrano::fixtures;
using namespace std::string_literals;

constexpr std::string_view timed_out = "读取拍摄信息超时，请重试";
constexpr std::string_view too_much = "拍摄信息过多，无法读取";
constexpr std::string_view not_one_record = "未能识别该照片的拍摄信息";
constexpr std::string_view unreadable_path = "文件路径含有无法识别的字符，请重命名后重试";

Result<PhotoMetadata> parse(std::string_view text) {
  return parse_exiftool_json({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string error_detail(const Result<PhotoMetadata>& r) { return r ? std::string("<no error>") : r.error().detail; }

// ---- numbers and footer

TEST(FormatTrimmedNumber, TwoDecimalsTiesToEvenThenTrimmed) {
  const std::vector<std::pair<double, std::string>> cases = {
      {50, "50"},      {2.0, "2"},      {1.8, "1.8"},    {23.456, "23.46"}, {1.4142, "1.41"},
      {0.001, "0"},    {100, "100"},    {10.5, "10.5"},  {0.125, "0.12"},   {0.375, "0.38"},
      {1.125, "1.12"}, {0.625, "0.62"},
      // Below the tie in binary: 2.67499999…, 1.00499999…
      {2.675, "2.67"}, {1.005, "1"},
      // Just above: 0.0050000000000000001
      {0.005, "0.01"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_trimmed_number(value), text) << value;
}

TEST(FooterFromMetadata, WorkedExampleJoinsFourPartsByThreeSpaces) {
  PhotoMetadata m;
  m.Make = "Maker";
  m.Model = "Camera X";
  m.LensModel = "Lens 50";
  m.FocalLength = 50;
  m.FNumber = 1.8;
  m.ExposureTime = 0.004;
  m.ISO = 100;
  m.DateTimeOriginal = "2024:05:06 07:08:09";
  m.Warning = "a warning";
  const model::FooterText footer = footer_from_metadata(m);
  EXPECT_EQ(footer, (model::FooterText{"", "Camera X", "Lens 50", "50 mm   f/1.8   1/250 s   ISO 100",
                                       "2024:05:06 07:08:09", ""}));
  EXPECT_EQ(footer_from_metadata({}), model::FooterText{});
}

TEST(FooterFromMetadata, CameraIsTheModelEvenWhenEmptyElseTheMake) {
  PhotoMetadata m;
  m.Make = "Maker";
  EXPECT_EQ(footer_from_metadata(m).camera, "Maker");
  m.Model = "";
  EXPECT_EQ(footer_from_metadata(m).camera, "");
  m.Model = " Model ";
  EXPECT_EQ(footer_from_metadata(m).camera, " Model ");
}

TEST(FooterFromMetadata, PartsThatDoNotApplyAreLeftOut) {
  PhotoMetadata m;
  m.FocalLength = 0;
  m.ExposureTime = 0.004;
  m.ISO = 0;
  EXPECT_EQ(footer_from_metadata(m).exposure, "1/250 s");
  m.FocalLength = -35;
  m.FNumber = std::numeric_limits<double>::infinity();
  m.ExposureTime = std::nan("");
  m.ISO = 200;
  EXPECT_EQ(footer_from_metadata(m).exposure, "ISO 200");
  m.FocalLength = 0.001;  // positive, but only the 0 is left after trimming
  m.ExposureTime.reset();
  m.ISO.reset();
  EXPECT_EQ(footer_from_metadata(m).exposure, "0 mm");
}

TEST(FooterFromMetadata, ExposureTimes) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.004, "1/250 s"}, {1.0 / 3, "1/3 s"}, {0.0166667, "1/60 s"}, {0.5, "1/2 s"},
      {0.3, "0.3 s"},     {0.7, "0.7 s"},     {0.998, "1/1 s"},      {1, "1 s"},
      {1.3333, "1.33 s"}, {2.5, "2.5 s"},     {30, "30 s"},          {0.000125, "1/8000 s"},
      // 1/n is 0.2 % off: still a fraction; 0.6 % off: the plain decimal.
      {0.2004, "1/5 s"},  {0.2012, "0.2012 s"},
  };
  for (const auto& [t, text] : cases) {
    PhotoMetadata m;
    m.ExposureTime = t;
    EXPECT_EQ(footer_from_metadata(m).exposure, text) << t;
  }
}

// ---- the JSON answer

TEST(ParseExiftoolJson, ReadsOneRecordInEitherForm) {
  PhotoMetadata full;
  full.Make = "Maker";
  full.Model = "Model";
  full.LensModel = "Lens";
  full.FocalLength = 50;
  full.FNumber = 1.8;
  full.ExposureTime = 0.004;
  full.ISO = 4294967295u;
  full.DateTimeOriginal = "2024:05:06 07:08:09";
  full.Warning = "Minor warning";
  PhotoMetadata make_only;
  make_only.Make = "Maker";
  PhotoMetadata prefix;
  prefix.Make = "Mk";
  prefix.Model = "Md";
  prefix.FocalLength = 50;

  const std::vector<std::pair<std::string, PhotoMetadata>> cases = {
      {"[{}]", {}},
      {" \n\t[ {} ]\r\n ", {}},
      {R"([{"SourceFile":"/a/b.jpg","Make":"Maker","Model":"Model","LensModel":"Lens","FocalLength":50,)"
       R"("FNumber":1.8,"ExposureTime":4e-3,"ISO":4294967295,"DateTimeOriginal":"2024:05:06 07:08:09",)"
       R"("Warning":"Minor warning"}])",
       full},
      // Unknown keys are skipped whatever they hold; matching is case-sensitive.
      {R"([{"Other":{"a":[1,{"Make":2}],"b":null},"List":[[],{}],"make":5,"Make":"Maker","X":true}])", make_only},
      // null is none, for every field.
      {R"([{"Make":"Maker","Model":null,"ISO":null,"FNumber":null}])", make_only},
      // The array form: values in field order, the rest none.
      {R"([["Mk","Md",null,50]])", prefix},
      {R"([["Mk","Md",null,50,null,null,null,null,null,null]])", prefix},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << error_detail(r);
    EXPECT_EQ(*r, expected) << text;
  }
}

// With numeric output ExifTool writes a text of digits as a number and a
// rational of 0/0 or 1/0 as "undef" or "inf".
TEST(ParseExiftoolJson, ANumberForATextIsTakenAsWrittenAndAStringForANumberIsNone) {
  auto texts = [](std::optional<std::string> make, std::optional<std::string> model,
                  std::optional<std::string> lens = std::nullopt) {
    PhotoMetadata m;
    m.Make = std::move(make);
    m.Model = std::move(model);
    m.LensModel = std::move(lens);
    return m;
  };
  PhotoMetadata dated;
  dated.DateTimeOriginal = "2024";
  dated.Warning = "7";
  const std::vector<std::pair<std::string, PhotoMetadata>> cases = {
      {R"([{"Model":1100,"LensModel":50}])", texts(std::nullopt, "1100", "50")},
      {"[{\n  \"Make\": 1.10,\n  \"Model\": -5\n}]", texts("1.10", "-5")},
      {R"([{"Make":1e3 , "Model":1E+03}])", texts("1e3", "1E+03")},
      {R"([{"Make":-0,"Model":18446744073709551616}])", texts("-0", "18446744073709551616")},
      {R"([{"Make":0.5e-7,"Model":12345678901234567890123}])", texts("0.5e-7", "12345678901234567890123")},
      {R"([[5,1100,50]])", texts("5", "1100", "50")},
      {R"([{"DateTimeOriginal":2024,"Warning":7}])", dated},
      {R"([{"FNumber":"undef","FocalLength":"inf","ExposureTime":"1/0","ISO":"100"}])", {}},
      {R"([{"FNumber":"1.8","ISO":""}])", {}},
      {R"([[null,null,null,"undef","inf","undef","inf"]])", {}},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << error_detail(r);
    EXPECT_EQ(*r, expected) << text;
  }
  // ExifTool's own failure text may come as a number too.
  EXPECT_EQ(error_detail(parse(R"([{"Error":404}])")), "404");
}

// ExifTool writes a text equal to true or false, in any case, as a JSON
// boolean (in lower case): a text field takes it as that text, and a number
// field, like for any other text, has none.
TEST(ParseExiftoolJson, ABooleanIsTheTextExifToolPrinted) {
  PhotoMetadata texts;
  texts.Make = "true";
  texts.Model = "false";
  texts.LensModel = "Lens";
  texts.ISO = 100;
  PhotoMetadata rest;
  rest.DateTimeOriginal = "false";
  rest.Warning = "true";
  PhotoMetadata model_only;
  model_only.Model = "M";
  PhotoMetadata array_form;
  array_form.Make = "true";
  array_form.Model = "false";
  array_form.FocalLength = 50;
  const std::vector<std::pair<std::string, PhotoMetadata>> cases = {
      {R"([{"Make":true,"Model":false,"LensModel":"Lens","ISO":100}])", texts},
      {R"([{"DateTimeOriginal":false,"Warning":true}])", rest},
      {R"([{"FNumber":true,"FocalLength":false,"ExposureTime":true,"ISO":false,"Model":"M"}])", model_only},
      {R"([[true,false,null,50,true]])", array_form},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << error_detail(r);
    EXPECT_EQ(*r, expected) << text;
  }
  EXPECT_EQ(error_detail(parse(R"([{"Error":true}])")), "true");
}

// An XMP list arrives as a JSON array, several EXIF values of one tag as one
// text of numbers, each after one space: the first value counts, as a value
// of the field alone would. A text that is not such a list is none, as before.
TEST(ParseExiftoolJson, ANumberGivenAsAListIsItsFirstValue) {
  auto exposure = [](std::optional<double> focal, std::optional<double> aperture, std::optional<double> time,
                     std::optional<std::uint32_t> iso) {
    PhotoMetadata m;
    m.FocalLength = focal;
    m.FNumber = aperture;
    m.ExposureTime = time;
    m.ISO = iso;
    return m;
  };
  const std::nullopt_t none = std::nullopt;
  PhotoMetadata with_model = exposure(none, none, none, 100);
  with_model.Model = "Camera";
  const std::vector<std::pair<std::string, PhotoMetadata>> cases = {
      {R"([{"ISO":[100,200],"Model":"Camera"}])", with_model},
      {R"([{"Model":"Camera","ISO":"100 200"}])", with_model},
      {R"([{"ISO":"100 0"}])", exposure(none, none, none, 100)},
      {R"([{"ISO":"0 100"}])", exposure(none, none, none, 0)},
      {R"([{"ISO":"100 200 300"}])", exposure(none, none, none, 100)},
      {R"([{"ISO":"4294967295 1"}])", exposure(none, none, none, 4294967295u)},
      {R"([{"FocalLength":[50],"FNumber":[1.8,2.8],"ExposureTime":[0.004,"x",{"a":[1]},[2]]}])",
       exposure(50, 1.8, 0.004, none)},
      {R"([{"FocalLength":"24 70","FNumber":"1.8 2.8","ExposureTime":"1e-3 5"}])", exposure(24, 1.8, 0.001, none)},
      {R"([{"FocalLength":"-24.5 0","FNumber":"0 1","ExposureTime":"2.5E+1 0.5e-1"}])", exposure(-24.5, 0, 25, none)},
      {R"([[null,null,null,[35,50],null,"0.5 1",[400,800]]])", exposure(35, none, 0.5, 400)},
      // The first value decides alone: none is none.
      {R"([{"ISO":[],"FNumber":[null,2.8],"FocalLength":["undef",50],"ExposureTime":[true,1]}])", {}},
      // Texts that are not lists of numbers.
      {R"([{"FNumber":"1.8","FocalLength":" 24 70","ExposureTime":"1  2","ISO":"100 200 "}])", {}},
      {R"([{"FNumber":"1.8,2.8","FocalLength":"24, 70","ExposureTime":"0.004 undef","ISO":"100\t200"}])", {}},
      {R"([{"FNumber":"+1.8 2","FocalLength":"024 70","ExposureTime":".5 1","ISO":"1e2 1"}])", {}},
      {R"([{"FNumber":"1. 2","FocalLength":"24 -","ExposureTime":"1e 2","ISO":"100 2a"}])", {}},
      {R"([{"FocalLength":"1e999 1","ISO":"100.5 200"}])", {}},
      {R"([{"ISO":"-1 2"}])", {}},
      {R"([{"ISO":"4294967296 1"}])", {}},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << error_detail(r);
    EXPECT_EQ(*r, expected) << text;
  }
}

TEST(ParseExiftoolJson, RefusesAnythingElse) {
  struct Case {
    std::string text;
    std::string detail;  // exact, or a part when `part` is set
    bool part = false;
  };
  const std::vector<Case> cases = {
      {"[]", std::string(not_one_record)},
      {"[{},{}]", std::string(not_one_record)},
      // ExifTool's own failure wins over everything else, also when empty.
      {R"([{"Make":"Maker","Model":"Model","Error":"File format error"}])", "File format error"},
      {R"([{"Error":""}])", ""},
      {"[{}] x", "expected end of input", true},
      {"[{}][{}]", "expected end of input", true},
      // The parser would take a NUL byte for the end of the text.
      {"[{}]\0"s, "syntax error while parsing value - unexpected '<U+0000>'; expected end of input at line 1 column 5"},
      {"[{}]\n\0[{\"Make\":\"B\"}]"s, "unexpected '<U+0000>'; expected end of input at line 2 column 1", true},
      {"[{}]  \0\0\0\0"s, "unexpected '<U+0000>'; expected end of input at line 1 column 7", true},
      {"[{}\0]"s, "syntax error while parsing array - unexpected '<U+0000>'; expected ']' at line 1 column 4"},
      {"\0[{}]"s, "unexpected '<U+0000>'", true},
      {"\xEF\xBB\xBF[{}]", "byte-order mark", true},
      {"[{}", "unexpected end of input", true},
      {R"({"Make":"A"})", "invalid type: object, expected an array at line 1 column 1"},
      {"[\"Make\"]", "invalid type: string \"Make\", expected struct PhotoMetadata at line 1 column 7"},
      {"[null]", "expected struct PhotoMetadata", true},
      {R"([{"ISO":100.0}])", "invalid type: number 100.0, expected an integer from 0 to 4294967295 at line 1 column 13"},
      {R"([{"ISO":1e2}])", "invalid type: number 1e2", true},
      {R"([{"ISO":-1}])", "invalid value: integer -1, expected an integer from 0 to 4294967295", true},
      {R"([{"ISO":4294967296}])", "invalid value: integer 4294967296", true},
      // The first value of a list is read as the field's value would be.
      {R"([{"ISO":[100.5,200]}])", "invalid type: number 100.5, expected an integer from 0 to 4294967295 at line 1 column 14"},
      {R"([{"ISO":[-1]}])", "invalid value: integer -1, expected an integer from 0 to 4294967295", true},
      {R"([{"FNumber":[[1.8]]}])", "invalid type: array, expected a number at line 1 column 14"},
      {R"([{"FocalLength":[{"a":1}]}])", "invalid type: object, expected a number", true},
      {R"([{"FNumber":{"a":1.8}}])", "invalid type: object, expected a number", true},
      {R"([{"ISO":[100,200}])", "syntax error", true},
      {R"([{"Make":["A"]}])", "invalid type: array, expected a string or a number", true},
      {"[{\"Make\":\"A\",\n\"Make\":\"B\"}]", "duplicate field `Make` at line 2 column 6"},
      {R"([{"Make":null,"Make":null}])", "duplicate field `Make`", true},
      {R"([[null,null,null,null,null,null,null,null,null,null,"eleventh"]])",
       "too many elements in array, expected struct PhotoMetadata with at most 10 elements", true},
      // A fault in any record fails the whole answer, before the count is looked at.
      {R"([{}, {"ISO":1.5}])", "invalid type: number 1.5", true},
      {"[{\"Make\":\"\xFF\"}]", "ill-formed UTF-8", true},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::Metadata) << c.text;
    if (c.part) {
      EXPECT_NE(r.error().detail.find(c.detail), std::string::npos) << c.text << ": " << r.error().detail;
    } else {
      EXPECT_EQ(r.error().detail, c.detail) << c.text;
    }
  }
}

// ---- running ExifTool

TEST_F(ReadPhotoMetadata, ArgumentsAndTheResolvedPathReachTheProgramIntact) {
  const fs::path program = script("fake-exiftool", R"(printf '%s\n' "$#" > "$DIR/argc"
for a in "$@"; do printf '[%s]\n' "$a"; done > "$DIR/args"
cat > "$DIR/stdin"
printf '[{"SourceFile":"x","Make":"Fake"}]'
)");
  // A name with spaces, non-ASCII letters and a leading "-", opened through a link.
  const fs::path target = dir_ / "-照片 with  spaces.jpg";
  write_file(target, "x");
  photo_ = dir_ / "link.jpg";
  fs::create_symlink(target, photo_);

  auto r = run(program);
  ASSERT_TRUE(r.has_value()) << error_detail(r);
  EXPECT_EQ(r->Make, "Fake");
  EXPECT_EQ(read_file(dir_ / "argc"), "18\n");
  EXPECT_EQ(read_file(dir_ / "args"),
            "[-config]\n[]\n[-j]\n[-n]\n[-charset]\n[filename=UTF8]\n[-Make]\n[-Model]\n[-LensModel]\n"
            "[-FocalLength]\n[-FNumber]\n[-ExposureTime]\n[-ISO]\n[-DateTimeOriginal]\n[-Error]\n[-Warning]\n"
            "[-@]\n[-]\n");
  EXPECT_EQ(read_file(dir_ / "stdin"), "--\n" + fs::canonical(target).string() + "\n");
}

TEST_F(ReadPhotoMetadata, ExitCodesAndComplaints) {
  struct Case {
    std::string body;
    Result<PhotoMetadata> expected;
  };
  PhotoMetadata fine;
  fine.Make = "A";
  const std::vector<Case> cases = {
      {"printf '  \\n Error: File not found - a b\\n  \\n' >&2; exit 1\n",
       fail(ErrorKind::Metadata, "Error: File not found - a b")},
      {"printf '\\t first line\\nsecond line \\n\\n' >&2; exit 3\n", fail(ErrorKind::Metadata, "first line\nsecond line")},
      {"exit 1\n", fail(ErrorKind::Metadata, "")},
      // A damaged file: exit code 1, nothing on standard error, the reason in the record.
      {"printf '[{\"SourceFile\":\"x\",\"Error\":\"File format error\"}]'; exit 1\n",
       fail(ErrorKind::Metadata, "File format error")},
      {"printf '[{\"Error\":\"File format error\"}]'; printf ' Error: x \\n' >&2; exit 1\n",
       fail(ErrorKind::Metadata, "Error: x")},
      {"printf '[{\"Error\":\"File format error\"}]'; exit 2\n", fail(ErrorKind::Metadata, "")},
      {"printf '[{\"Error\":\"A\"},{\"Error\":\"B\"}]'; exit 1\n", fail(ErrorKind::Metadata, "")},
      {"printf '[{\"Error\":\"A\"}] x'; exit 1\n", fail(ErrorKind::Metadata, "")},
      {"printf '[{\"Make\":\"A\"}]\\000junk'\n",
       fail(ErrorKind::Metadata,
            "syntax error while parsing value - unexpected '<U+0000>'; expected end of input at line 1 column 15")},
      {"printf '[{\"Make\":\"A\"}]'; printf 'ignored' >&2; exit 2\n", fail(ErrorKind::Metadata, "ignored")},
      {"printf '\\377bad' >&2; exit 1\n", fail(ErrorKind::Metadata, "\xEF\xBF\xBD" "bad")},
      {"printf 'dying' >&2; kill -9 $$\n", fail(ErrorKind::Metadata, "dying")},
      {"printf '  no tags  \\n' >&2\n", fail(ErrorKind::Metadata, "未读取到拍摄信息：no tags")},
      {"printf '[{\"Make\":\"A\",\"Error\":\"File format error\"}]'\n", fail(ErrorKind::Metadata, "File format error")},
      {"printf '[]'\n", fail(ErrorKind::Metadata, std::string(not_one_record))},
      {"printf '[{\"Make\":\"A\"}]'; printf 'a warning' >&2\n", fine},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path program = script("fake-" + std::to_string(n++), c.body);
    EXPECT_EQ(run(program), c.expected) << c.body;
  }
}

TEST_F(ReadPhotoMetadata, EachOutputMayHoldOneMebibyte) {
  std::string answer = R"([{"Make":"A"}])";
  answer.resize(exiftool_output_limit, ' ');
  write_file(dir_ / "exact.json", answer);
  write_file(dir_ / "over.json", answer + " ");
  auto exact = run(script("exact", "cat \"$DIR/exact.json\"\n"));
  ASSERT_TRUE(exact.has_value()) << error_detail(exact);
  EXPECT_EQ(exact->Make, "A");
  EXPECT_EQ(run(script("over", "cat \"$DIR/over.json\"\n")), fail(ErrorKind::Metadata, std::string(too_much)));
  EXPECT_EQ(run(script("noisy", "cat \"$DIR/over.json\" >&2; exit 1\n")),
            fail(ErrorKind::Metadata, std::string(too_much)));
}

// What ExifTool and what it starts write into either output stops one byte
// past the cap, where the writer is stopped, so that an ExifTool that writes
// without end neither fills the temporary folder nor runs to the time limit:
// the read answers as for an over-long output. A child that writes 8 MiB is
// stopped first and the stand-in notes the output's length then (through the
// shell's own descriptor, which a redirection would replace); then it writes
// 256 MiB itself, and would wait after that.
TEST_F(ReadPhotoMetadata, WhatExifToolWritesStopsJustPastTheCap) {
  struct Case {
    const char* output;
    const char* body;
  };
  const Case cases[] = {
      {"standard output", R"(head -c 8388608 /dev/zero
length=$(stat -L -c %s /proc/$$/fd/1)
echo "$length" > "$DIR/length"
exec perl -e 'print STDOUT "\0" x 1048576 for 1 .. 256; sleep 600'
)"},
      // The shell's own word on the stopped child goes elsewhere, or it would be stopped too.
      {"standard error", R"(exec 3>&2 2>/dev/null
head -c 8388608 /dev/zero >&3
length=$(stat -L -c %s /proc/$$/fd/3)
echo "$length" > "$DIR/length"
exec perl -e 'print STDERR "\0" x 1048576 for 1 .. 256; sleep 600' 2>&3
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    fs::remove(dir_ / "length");
    const Result<PhotoMetadata> r = run(script("writing", c.body));
    EXPECT_EQ(r, fail(ErrorKind::Metadata, std::string(too_much))) << error_detail(r);
    EXPECT_EQ(read_file(dir_ / "length"), std::to_string(exiftool_output_limit + 1) + "\n");
  }
}

TEST_F(ReadPhotoMetadata, ReadCappedStopsAtTheLimit) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, exiftool_output_limit, exiftool_output_limit + 1}) {
    const fs::path path = dir_ / "output";
    write_file(path, std::string(size, 'x'));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 0, SEEK_END);  // where the child's writes left the shared position
    auto bytes = read_capped(fd);
    ::close(fd);
    if (size > exiftool_output_limit) {
      EXPECT_EQ(bytes, (std::unexpected(EngineError{ErrorKind::Metadata, std::string(too_much)})));
    } else {
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(bytes->size(), size);
    }
  }
}

TEST_F(ReadPhotoMetadata, AProgramThatNeverEndsIsKilledWithEverythingItStarted) {
  const fs::path program = script("hanging", std::string(start_two_children) + "sleep 600\n");
  // The time-out comes once the program and its children really run,
  // however slowly they start.
  Pipe expire;
  auto reading = std::async(std::launch::async, [&] { return run(program, hang_guard, expire.read_end()); });
  const bool ready = appears(dir_ / "ready");
  const pid_t leader = ready ? std::stoi(read_file(dir_ / "session.pid")) : -1;
  const std::vector<std::string> stat = ready ? process_stat(leader) : std::vector<std::string>{};
  expire.signal();
  const Result<PhotoMetadata> r = reading.get();
  ASSERT_TRUE(ready) << "the program never got ready";
  // That child did leave the process group, for a session it leads.
  ASSERT_GE(stat.size(), 4u);
  EXPECT_EQ(stat[3], std::to_string(leader));
  EXPECT_EQ(r, fail(ErrorKind::Metadata, std::string(timed_out)));
  expect_all_gone(dir_, {"self.pid", "child.pid", "session.pid"});
}

// A program that answers and leaves children running, one of them in a
// session of its own: they end with the read, before its outputs are read.
TEST_F(ReadPhotoMetadata, WhatAProgramLeavesRunningEndsWithTheRead) {
  const fs::path program =
      script("leaving", std::string(start_two_children) + "printf '[{\"Make\":\"A\"}]'\n");
  auto r = run(program);
  ASSERT_TRUE(r.has_value()) << error_detail(r);
  EXPECT_EQ(r->Make, "A");
  expect_all_gone(dir_, {"self.pid", "child.pid", "session.pid"});
}

// While ExifTool runs, nothing started for it holds a file of the program:
// a pipe's other end, a lock, would stay open for as long.
TEST_F(ReadPhotoMetadata, NoFileOfTheProgramIsHeldWhileExifToolRuns) {
  const fs::path program = script("waiting", "touch \"$DIR/ready\"\nexec sleep 600\n");
  Pipe own;
  Pipe expire;
  auto reading = std::async(std::launch::async, [&] { return run(program, hang_guard, expire.read_end()); });
  const bool ready = appears(dir_ / "ready");
  own.close_write_end();
  pollfd end{own.read_end(), POLLIN, 0};
  const int seen = ::poll(&end, 1, 0);
  expire.signal();
  EXPECT_EQ(reading.get(), fail(ErrorKind::Metadata, std::string(timed_out)));
  ASSERT_TRUE(ready) << "the program never got ready";
  EXPECT_EQ(seen, 1) << "the pipe's write end is still open somewhere";
  EXPECT_NE(end.revents & POLLHUP, 0);
}

// The time limit itself, with a program that cannot answer before it.
TEST_F(ReadPhotoMetadata, TheTimeLimitEndsTheWait) {
  EXPECT_EQ(run(script("sleeping", "exec sleep 600\n"), std::chrono::milliseconds(10)),
            fail(ErrorKind::Metadata, std::string(timed_out)));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// ExifTool, or the supervisor it runs under, when it cannot be started, is
// named with the system's reason.
TEST_F(ReadPhotoMetadata, AProgramThatCannotStartIsNamed) {
  const fs::path missing = dir_ / "no such program";
  const fs::path not_executable = dir_ / "plain-file";
  write_file(not_executable, "#!/bin/sh\n");
  const fs::path answering = script("answering", "printf '[{}]'\n");
  const fs::path supervisor = exiftool_supervisor_path().value();
  struct Case {
    fs::path exiftool;
    fs::path supervisor;
    int error;  // of the one that is not `answering` or `supervisor`
  };
  const Case cases[] = {
      {missing, supervisor, ENOENT},
      {not_executable, supervisor, EACCES},
      {answering, missing, ENOENT},
      {answering, not_executable, EACCES},
  };
  for (const Case& c : cases) {
    const fs::path& named = c.exiftool == answering ? c.supervisor : c.exiftool;
    EXPECT_EQ(read_photo_metadata_within(c.exiftool, photo_, hang_guard, -1, c.supervisor),
              fail(ErrorKind::Metadata, "无法启动 " + named.string() + "：" + system_error_text(c.error)))
        << c.exiftool << " under " << c.supervisor;
  }
  EXPECT_EQ(fmt_engine_error(exiftool_start_error("/opt/工具/exiftool", ENOENT)),
            "拍摄信息读取失败：无法启动 /opt/工具/exiftool：" + system_error_text(ENOENT));
}

TEST_F(ReadPhotoMetadata, UnusablePhotoPathsNeverStartTheProgram) {
  const fs::path program = script("marker", "touch \"$DIR/started\"\nprintf '[{}]'\n");
  photo_ = dir_ / "missing.jpg";
  EXPECT_EQ(run(program), fail(ErrorKind::Io, system_error_text(ENOENT)));
  for (std::string name : {"line\nfeed.jpg", "carriage\rreturn.jpg", "not-utf8-\xFF.jpg"}) {
    photo_ = dir_ / name;
    write_file(photo_, "x");
    EXPECT_EQ(run(program), fail(ErrorKind::Metadata, std::string(unreadable_path))) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "started"));
}

int run_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const fs::path real_exiftool = "/usr/bin/exiftool";

// A small JPEG at `photo` with the tags that the real ExifTool writes into it.
void write_tagged_jpeg(const fs::path& photo, std::vector<std::string> tags) {
  ASSERT_TRUE(fs::exists(real_exiftool)) << "Debian's libimage-exiftool-perl is not installed";
  fx::JpegImage image;
  image.width = image.height = 16;
  const fx::Bytes jpeg = fx::make_jpeg(image);
  write_file(photo, {reinterpret_cast<const char*>(jpeg.data()), jpeg.size()});
  std::vector<std::string> command = {real_exiftool.string(), "-q", "-overwrite_original"};
  command.insert(command.end(), tags.begin(), tags.end());
  command.push_back(photo.string());
  ASSERT_EQ(run_command(command), 0);
}

TEST_F(ReadPhotoMetadata, RealExifToolReadsTheTagsItWrote) {
  photo_ = dir_ / "-照片 real test.jpg";
  ASSERT_NO_FATAL_FAILURE(write_tagged_jpeg(
      photo_, {"-Make=Veltrano Maker", "-Model=Test Camera", "-LensModel=Test Lens 50mm", "-FNumber=1.8",
               "-ExposureTime=0.004", "-ISO=100", "-FocalLength=50", "-DateTimeOriginal=2024:05:06 07:08:09"}));

  auto r = run(real_exiftool);
  ASSERT_TRUE(r.has_value()) << error_detail(r);
  EXPECT_EQ(r->Make, "Veltrano Maker");
  EXPECT_EQ(r->ISO, 100u);
  EXPECT_EQ(footer_from_metadata(*r), (model::FooterText{"", "Test Camera", "Test Lens 50mm",
                                                         "50 mm   f/1.8   1/250 s   ISO 100", "2024:05:06 07:08:09",
                                                         ""}));
}

// ExifTool inflates every text chunk of a PNG and keeps it: a file of under
// 2 MB whose chunks inflate to 1.6 GB would take that much of the machine.
// Its address space is bounded, so it ends with its own complaint, as a
// stand-in that asks for 2 GB does.
TEST_F(ReadPhotoMetadata, ExifToolsMemoryIsBounded) {
  ASSERT_TRUE(fs::exists(real_exiftool)) << "Debian's libimage-exiftool-perl is not installed";
  fx::Bytes ztxt;
  fx::append(ztxt, std::string_view("Comment\0\0", 9));  // keyword, compression method
  fx::append(ztxt, fx::zlib_compress(fx::Bytes(8'000'000, 'a')));
  const fx::Bytes chunk = fx::png_chunk({"zTXt", ztxt});
  const fx::Bytes good = fx::png(64, 64, fx::png_color::rgb);
  fx::Bytes texts(good.begin(), good.begin() + 33);  // signature and IHDR
  for (int i = 0; i < 200; ++i) fx::append(texts, chunk);
  texts.insert(texts.end(), good.begin() + 33, good.end());
  ASSERT_LT(texts.size(), 2'000'000u);
  photo_ = dir_ / "texts.png";
  write_file(photo_, {reinterpret_cast<const char*>(texts.data()), texts.size()});

  const fs::path greedy = script("greedy", R"(exec perl -e '$x = "a" x 2_000_000_000; print "[{}]"'
)");
  for (const fs::path& program : {real_exiftool, greedy}) {
    SCOPED_TRACE(program.filename().string());
    auto r = run(program);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Metadata);
    EXPECT_TRUE(r.error().detail.starts_with("Out of memory")) << r.error().detail;
  }
}

// With -n ExifTool answers "Model": 1100, "Make": 1.10 and "FNumber": "undef"
// for these tags.
TEST_F(ReadPhotoMetadata, RealExifToolsNumbersForTextsAndUndividableRationals) {
  ASSERT_NO_FATAL_FAILURE(write_tagged_jpeg(photo_, {"-Make=1.10", "-Model=1100", "-LensModel=50", "-FNumber=0/0",
                                                     "-FocalLength=1/0", "-ExposureTime=0.004", "-ISO=100"}));
  auto r = run(real_exiftool);
  ASSERT_TRUE(r.has_value()) << error_detail(r);
  EXPECT_EQ(r->Make, "1.10");
  EXPECT_EQ(r->FNumber, std::nullopt);
  EXPECT_EQ(r->FocalLength, std::nullopt);
  EXPECT_EQ(footer_from_metadata(*r), (model::FooterText{"", "1100", "50", "1/250 s   ISO 100", "", ""}));
}

// ExifTool writes a text of true or false, in any case, as a JSON boolean.
TEST_F(ReadPhotoMetadata, RealExifToolsBooleansAreTexts) {
  ASSERT_NO_FATAL_FAILURE(write_tagged_jpeg(
      photo_, {"-Make=True", "-Model=TRUE", "-LensModel=false", "-FocalLength=35", "-FNumber=2.8",
               "-ExposureTime=0.004", "-ISO=200", "-DateTimeOriginal=2024:05:06 07:08:09"}));
  auto r = run(real_exiftool);
  ASSERT_TRUE(r.has_value()) << error_detail(r);
  EXPECT_EQ(r->Make, "true");
  EXPECT_EQ(footer_from_metadata(*r), (model::FooterText{"", "true", "false", "35 mm   f/2.8   1/250 s   ISO 200",
                                                         "2024:05:06 07:08:09", ""}));
}

// A little-endian TIFF block as a camera may write it: IFD0 points to an Exif
// directory whose ExposureTime, FNumber, ISO and FocalLength hold two values
// each (1/250 and 1/2 s, f/2.8 and f/4, ISO 100 and 200, 24 and 70 mm).
fx::Bytes exif_with_two_values_each() {
  fx::Bytes out;
  auto u16 = [&](std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag);
    u16(type);
    u32(count);
    u32(value);
  };
  constexpr std::uint16_t short_type = 3, long_type = 4, rational_type = 5;
  constexpr std::uint32_t exif_ifd = 8 + 2 + 12 + 4, values = exif_ifd + 2 + 4 * 12 + 4;
  out.insert(out.end(), {'I', 'I'});
  u16(42);
  u32(8);
  u16(1);
  entry(0x8769, long_type, 1, exif_ifd);  // the Exif directory
  u32(0);
  u16(4);
  entry(0x829a, rational_type, 2, values);       // ExposureTime
  entry(0x829d, rational_type, 2, values + 16);  // FNumber
  entry(0x8827, short_type, 2, 100 | 200u << 16);  // ISO, both values in the entry
  entry(0x920a, rational_type, 2, values + 32);  // FocalLength
  u32(0);
  for (std::uint32_t v : {1u, 250u, 1u, 2u, 28u, 10u, 4u, 1u, 24u, 1u, 70u, 1u}) u32(v);
  return out;
}

// Several values of a numeric tag: an XMP list (a JSON array), EXIF values
// that ExifTool writes itself, and those of a camera's Exif block as it
// stands (texts of numbers, each after one space). The first value counts and
// the rest of the footer stays.
TEST_F(ReadPhotoMetadata, RealExifToolsListsOfNumbersCountTheirFirstValue) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-XMP-exif:ISO=100", "-XMP-exif:ISO=200"}, "f/2.8   ISO 100"},
      {{"-EXIF:ISO=100 200"}, "f/2.8   ISO 100"},
      {{"-EXIF:ISO=100 0"}, "f/2.8   ISO 100"},
  };
  for (const auto& [tags, exposure] : cases) {
    std::vector<std::string> all = {"-Model=Camera", "-FNumber=2.8"};
    all.insert(all.end(), tags.begin(), tags.end());
    ASSERT_NO_FATAL_FAILURE(write_tagged_jpeg(photo_, all));
    auto r = run(real_exiftool);
    EXPECT_TRUE(r.has_value()) << tags.front() << ": " << error_detail(r);
    if (!r) continue;
    const model::FooterText footer = footer_from_metadata(*r);
    EXPECT_EQ(footer.camera, "Camera") << tags.front();
    EXPECT_EQ(footer.exposure, exposure) << tags.front();
  }

  fx::JpegImage image;
  image.width = image.height = 16;
  image.exif_tiff = exif_with_two_values_each();
  const fx::Bytes jpeg = fx::make_jpeg(image);
  write_file(photo_, {reinterpret_cast<const char*>(jpeg.data()), jpeg.size()});
  ASSERT_EQ(run_command({real_exiftool.string(), "-q", "-overwrite_original", "-Model=Camera", photo_.string()}), 0);
  auto r = run(real_exiftool);
  ASSERT_TRUE(r.has_value()) << error_detail(r);
  const model::FooterText footer = footer_from_metadata(*r);
  EXPECT_EQ(footer.camera, "Camera");
  EXPECT_EQ(footer.exposure, "24 mm   f/2.8   1/250 s   ISO 100");
}

// ExifTool ends with exit code 1 and a silent standard error on a damaged
// file; the reason is in its answer.
TEST_F(ReadPhotoMetadata, RealExifToolsReasonForADamagedFile) {
  ASSERT_TRUE(fs::exists(real_exiftool)) << "Debian's libimage-exiftool-perl is not installed";
  const std::pair<std::string, std::string> cases[] = {
      {"", "File is empty"},
      {"\x00\x01\x02\x03\xFE\xFD\x10\x20"s, "File format error"},
  };
  for (const auto& [bytes, reason] : cases) {
    write_file(photo_, bytes);
    EXPECT_EQ(run(real_exiftool), fail(ErrorKind::Metadata, reason)) << reason;
  }
}

}  // namespace
}  // namespace veltrano::engine
