// Where the app data folder goes, with real folders.
#include "app_data.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace vp {
namespace {

using test::fakeEnvironment;
using test::TempDir;

TEST(MachineFolderName, ComesFromComputerNameThenTheHostName) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> host;
    std::string name;
  };
  // The name becomes one folder in a path, so empty text, bytes that are not UTF-8, separators and
  // ".." are refused, while spaces and accents are kept. A refused COMPUTERNAME passes the choice
  // on to the host name, and only without one does the fixed "este-pc" apply.
  const std::vector<Case> cases = {
      {{{"COMPUTERNAME", "ESTUDIO-1"}}, "maquina", "ESTUDIO-1"},
      {{}, "maquina", "maquina"},
      {{}, std::nullopt, "este-pc"},
      {{{"COMPUTERNAME", "\xff\xfe"}}, std::nullopt, "este-pc"},
      {{{"COMPUTERNAME", "\xff\xfe"}}, "maquina", "maquina"},
      {{{"COMPUTERNAME", ""}}, std::nullopt, "este-pc"},
      {{{"COMPUTERNAME", "../fora"}}, std::nullopt, "este-pc"},
      {{{"COMPUTERNAME", ".."}}, std::nullopt, "este-pc"},
      {{{"COMPUTERNAME", "Sala São João"}}, std::nullopt, "Sala São João"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(machineFolderName(fakeEnvironment(c.vars, c.host)), c.name) << c.name;
}

// The members build on each other in declaration order: the folders need dir, env needs local, and
// the expected paths need both roots. Moving one up would use a member before it is constructed.
class AppDataTest : public ::testing::Test {
protected:
  TempDir dir;
  std::filesystem::path exeDir = dir / "programa";
  std::filesystem::path local = dir / "local";
  platform::Environment env = fakeEnvironment({{"COMPUTERNAME", "PC-1"}, {"LOCALAPPDATA", local.string()}});
  std::filesystem::path perUser = local / "Vandrel Pradnel" / "PC-1";
  std::filesystem::path portable = exeDir / "dados" / "PC-1";

  // Only the program folder is made. The local folder stays absent, so its existence later shows
  // that the per-user root was used.
  void SetUp() override { std::filesystem::create_directories(exeDir); }
};

TEST_F(AppDataTest, PortableCopyKeepsItsDataBesideTheExecutable) {
  EXPECT_EQ(resolveAppDataFolder(exeDir, env), portable);
  EXPECT_TRUE(std::filesystem::is_directory(portable));
  // The trial file that tests for write access must be removed again.
  EXPECT_FALSE(std::filesystem::exists(portable / ".teste-escrita"));
  EXPECT_FALSE(std::filesystem::exists(local));
}

TEST_F(AppDataTest, InstalledCopyUsesThePerUserRootEvenWhenItsFolderIsWritable) {
  // An empty file is enough: its name marks an installed copy, not its content.
  test::writeFile(exeDir / "uninstall", "");
  EXPECT_EQ(resolveAppDataFolder(exeDir, env), perUser);
  EXPECT_TRUE(std::filesystem::is_directory(perUser));
  // The marker is decisive before any write is tried, so not even the portable root is created.
  EXPECT_FALSE(std::filesystem::exists(exeDir / "dados"));
}

TEST_F(AppDataTest, OnlyTheExactMarkerNameCounts) {
  test::writeFile(exeDir / "uninstall.exe", "");
  EXPECT_EQ(resolveAppDataFolder(exeDir, env), portable);
}

TEST_F(AppDataTest, FolderWhereNothingCanBeWrittenFallsBackToThePerUserRoot) {
  // A write that fails after the folder was made: the probe's two bytes cannot be written.
  {
    // With a size limit of zero, folders and empty files can still be made but no byte can be
    // written, so creating the file is not proof enough. The inner block confines the limit to
    // this one call.
    test::FileSizeLimit nothing(0);
    EXPECT_EQ(resolveAppDataFolder(exeDir, env), perUser);
  }
  EXPECT_TRUE(std::filesystem::is_directory(perUser));
  // The trial file is cleaned up even when writing to it failed.
  EXPECT_FALSE(std::filesystem::exists(portable / ".teste-escrita"));
}

TEST_F(AppDataTest, ReadOnlyProgramFolderFallsBackToThePerUserRoot) {
  if (geteuid() == 0)
    GTEST_SKIP() << "access rights do not stop root; the failing-write case covers it";
  // Nobody but root can create entries here now. The folder stays empty, so removing it later
  // needs write access only to its parent.
  chmod(exeDir.c_str(), 0555);
  EXPECT_EQ(resolveAppDataFolder(exeDir, env), perUser);
}

TEST_F(AppDataTest, PortableRootThatCannotBeMadeFallsBackToThePerUserRoot) {
  // A regular file where the folder should be makes creating anything below it fail, for root as
  // well.
  test::writeFile(exeDir / "dados", "um arquivo com o nome da pasta");
  EXPECT_EQ(resolveAppDataFolder(exeDir, env), perUser);
}

TEST_F(AppDataTest, UnknownExecutableFolderUsesThePerUserRoot) {
  // An empty path must not lead to a portable root relative to the working folder.
  EXPECT_EQ(resolveAppDataFolder({}, env), perUser);
}

TEST_F(AppDataTest, WithoutComputerNameTheFolderEndsInEstePc) {
  auto noName = fakeEnvironment({{"LOCALAPPDATA", local.string()}});
  EXPECT_EQ(resolveAppDataFolder(exeDir, noName), exeDir / "dados" / "este-pc");
  // Adding the marker between the two calls switches the same environment from the portable to the
  // per-user root.
  test::writeFile(exeDir / "uninstall", "");
  EXPECT_EQ(resolveAppDataFolder(exeDir, noName), local / "Vandrel Pradnel" / "este-pc");
}

TEST_F(AppDataTest, PerUserRootFollowsLocalAppDataThenTheXdgDataFolder) {
  // The marker rules out the portable root, so the result shows which per-user root was chosen.
  test::writeFile(exeDir / "uninstall", "");
  struct Case {
    std::map<std::string, std::string> vars;
    std::filesystem::path root;
  };
  // LOCALAPPDATA wins over XDG_DATA_HOME, which wins over HOME with ".local/share" added. A
  // relative XDG_DATA_HOME is passed over as if it were not set.
  const std::vector<Case> cases = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", (dir / "xdg").string()}, {"HOME", "/h"}}, "/l"},
      {{{"XDG_DATA_HOME", (dir / "xdg").string()}, {"HOME", (dir / "h").string()}}, dir / "xdg"},
      {{{"XDG_DATA_HOME", "relativa"}, {"HOME", (dir / "h").string()}}, dir / "h" / ".local" / "share"},
      {{{"HOME", (dir / "h").string()}}, dir / "h" / ".local" / "share"},
  };
  // Taken by copy because the computer name is added to each case.
  for (auto c : cases) {
    c.vars["COMPUTERNAME"] = "PC-1";
    if (c.root == "/l")
      continue; // checked without creating folders at the root below
    EXPECT_EQ(resolveAppDataFolder(exeDir, fakeEnvironment(c.vars)), c.root / "Vandrel Pradnel" / "PC-1");
  }
  // Asks only for the folder's path, so the first case is covered without resolveAppDataFolder
  // trying to create anything under "/l".
  EXPECT_EQ(platform::localAppDataFolder(fakeEnvironment(cases[0].vars)), std::filesystem::path("/l"));
}

TEST_F(AppDataTest, WithoutAnyPerUserFolderTheWorkingFolderIsTheRoot) {
  test::writeFile(exeDir / "uninstall", "");
  auto old = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back before dir is removed and
  // before other tests run.
  std::filesystem::current_path(dir.path());
  auto found = resolveAppDataFolder(exeDir, fakeEnvironment({{"COMPUTERNAME", "PC-1"}}));
  bool made = std::filesystem::is_directory(dir / "Vandrel Pradnel" / "PC-1");
  std::filesystem::current_path(old);
  // The result stays relative, so it names the created folder only while the working folder is the
  // same.
  EXPECT_EQ(found, std::filesystem::path(".") / "Vandrel Pradnel" / "PC-1");
  EXPECT_TRUE(made);
}

} // namespace
} // namespace vp
