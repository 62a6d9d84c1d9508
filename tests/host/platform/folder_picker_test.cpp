// The folder picker's zenity path and its absence, with stand-in zenity programs at the process boundary.
#include "platform/folder_picker.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vp::platform {
namespace {

// A bus address where nothing listens: the portal is not there.
constexpr const char* NO_BUS = "unix:path=/nonexistent/vp-sem-barramento";

// The path is always dir/zenity, so calls with the same dir share one file and an earlier picker
// must finish before the next call. The mode has to include execute rights because the picker
// starts the file as a program.
std::filesystem::path script(const test::TempDir& dir, const std::string& body) {
  auto p = dir / "zenity";
  test::writeFile(p, "#!/bin/sh\n" + body);
  chmod(p.c_str(), 0755);
  return p;
}

TEST(FolderPicker, NothingAvailableAnswersNull) {
  test::TempDir dir;
  auto picker = makeFolderPicker({NO_BUS, (dir / "sem-zenity").string()});
  EXPECT_EQ(picker->pick("/tmp"), std::nullopt);
}

TEST(FolderPicker, ZenityChoiceIsTheAnswerAndItsArgumentsAreNeverInterpreted) {
  test::TempDir dir;
  auto zenity = script(dir, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$(dirname \"$0\")/args\"; done\n"
                            "printf '/srv/escolhida pasta\\n'\n");
  auto picker = makeFolderPicker({NO_BUS, zenity.string()});
  // A shell reading this text would run the touch and leave a file named pwned, which the last two
  // checks look for.
  std::string start = (dir / "a \"b\" $(touch pwned)").string();
  EXPECT_EQ(picker->pick(start), "/srv/escolhida pasta");
  EXPECT_EQ(test::readFile(dir / "args"),
            "--file-selection\n--directory\n--title=Escolha a pasta das gravações\n"
            "--filename=" +
                start + "/\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(FolderPicker, ZenityCancelAnswersNull) {
  test::TempDir dir;
  auto picker = makeFolderPicker({NO_BUS, script(dir, "exit 1\n").string()});
  EXPECT_EQ(picker->pick("/tmp"), std::nullopt);
  // Success without any output counts as no choice too.
  auto empty = makeFolderPicker({NO_BUS, script(dir, "exit 0\n").string()});
  EXPECT_EQ(empty->pick(""), std::nullopt);
}

} // namespace
} // namespace vp::platform
