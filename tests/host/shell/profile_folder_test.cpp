// The window's browser profile: the app data folder's own, or a private one of the run's while another copy
// of the program holds it.
#include "shell/profile_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace vp {
namespace {

namespace fs = std::filesystem;

class ProfileFolderTest : public ::testing::Test {
protected:
  fs::path root = fs::temp_directory_path() / ("vp-perfil-" + std::to_string(std::random_device{}()));
  fs::path appData = root / "dados";
  fs::path temporary = root / "tmp";
  std::string oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";

  void SetUp() override {
    fs::create_directories(appData);
    fs::create_directories(temporary);
    ::setenv("TMPDIR", temporary.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // As a running browser marks the profile it holds.
  void holdNormalProfile() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    fs::create_directories(appData / "navegador");
    fs::create_symlink(std::string(host) + "-" + std::to_string(::getpid()),
                       appData / "navegador" / "SingletonLock");
  }
};

TEST_F(ProfileFolderTest, TheAppDataProfileWhileNoOneHoldsIt) {
  auto chosen = ProfileFolder::choose(appData);
  ASSERT_TRUE(std::holds_alternative<ProfileFolder>(chosen));
  EXPECT_EQ(std::get<ProfileFolder>(chosen).path(), appData / "navegador");
  EXPECT_FALSE(std::get<ProfileFolder>(chosen).temporary());
}

TEST_F(ProfileFolderTest, WhileHeldTheRunGetsANewPrivateFolderNeverAPlantedOne) {
  holdNormalProfile();
  // What another user could have prepared: the old predictable name of this process, open to everyone.
  fs::path planted = temporary / (std::string(ProfileFolder::TEMPORARY_PREFIX) + std::to_string(::getpid()));
  fs::create_directories(planted);
  fs::permissions(planted, fs::perms::all);

  fs::path used;
  {
    auto first = ProfileFolder::choose(appData);
    auto second = ProfileFolder::choose(appData);
    ASSERT_TRUE(std::holds_alternative<ProfileFolder>(first));
    ASSERT_TRUE(std::holds_alternative<ProfileFolder>(second));
    const auto& a = std::get<ProfileFolder>(first);
    const auto& b = std::get<ProfileFolder>(second);
    used = a.path();
    EXPECT_TRUE(a.temporary());
    EXPECT_EQ(a.path().parent_path(), temporary);
    EXPECT_NE(a.path(), planted);
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().filename().string().rfind(ProfileFolder::TEMPORARY_PREFIX, 0), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat(a.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  // The run's own folder goes at the end of the run; what was planted is left alone.
  EXPECT_FALSE(fs::exists(used));
  EXPECT_TRUE(fs::exists(planted));
}

} // namespace
} // namespace vp
