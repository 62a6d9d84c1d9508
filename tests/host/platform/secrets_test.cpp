// The user's secret protection with its key file.
#include "platform/secrets.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <thread>

namespace vp::platform {
namespace {

// Only a view: the string must live as long as the span is used. A temporary, as in bytes("x"),
// lasts until the end of the full expression, which covers the call.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
std::string text(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

TEST(Secrets, ProtectedBytesComeBackWithTheSameKey) {
  test::TempDir dir;
  // None of these folders exist yet; the first protect has to make them.
  auto secrets = makeUserSecrets(dir / "cfg" / "vandrel-pradnel" / "chave");
  for (std::string plain :
       {std::string("x"), std::string("chave da live ✓"), std::string(5000, 'a'), std::string()}) {
    auto sealed = secrets->protect(bytes(plain));
    ASSERT_TRUE(sealed);
    // The empty text therefore seals to exactly 40 bytes and the long one to 5040.
    EXPECT_EQ(sealed->size(), plain.size() + 40); // nonce and authentication tag
    if (plain.size() >= 8)                        // a shorter text could turn up in random bytes by chance
      EXPECT_EQ(std::string(sealed->begin(), sealed->end()).find(plain), std::string::npos);
    // A new object has to read the key from the file, so this also shows that the key was stored
    // and not just remembered.
    auto back = makeUserSecrets(dir / "cfg" / "vandrel-pradnel" / "chave")->unprotect(*sealed);
    ASSERT_TRUE(back);
    EXPECT_EQ(text(*back), plain);
  }
}

TEST(Secrets, EachProtectUsesAFreshNonce) {
  test::TempDir dir;
  auto secrets = makeUserSecrets(dir / "chave");
  // Key and text are the same in both calls, so only the nonce can make the results differ.
  EXPECT_NE(*secrets->protect(bytes("x")), *secrets->protect(bytes("x")));
}

TEST(Secrets, KeyFileIsCreatedOnFirstProtectForItsOwnerOnly) {
  test::TempDir dir;
  auto keyFile = dir / "cfg" / "vandrel-pradnel" / "chave";
  auto secrets = makeUserSecrets(keyFile);
  // 60 bytes is more than the fixed 40, so the length alone is no reason to refuse them; there is
  // simply no key yet.
  EXPECT_FALSE(secrets->unprotect(std::vector<std::uint8_t>(60, 1)));
  EXPECT_FALSE(std::filesystem::exists(keyFile)) << "reading must not create a key";

  ASSERT_TRUE(secrets->protect(bytes("x")));
  struct stat st;
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(keyFile.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the key is left in its folder.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(keyFile.parent_path()))
    ++entries;
  // A temporary file left over from creating the key would raise this count.
  EXPECT_EQ(entries, 1);
}

TEST(Secrets, AnotherKeyCannotOpenTheBytes) {
  test::TempDir dir;
  auto sealed = makeUserSecrets(dir / "a")->protect(bytes("segredo"));
  ASSERT_TRUE(sealed);
  auto other = makeUserSecrets(dir / "b");
  // This call creates the second key. Without it the refusal below would come from a missing key
  // file rather than from a wrong key.
  ASSERT_TRUE(other->protect(bytes("y")));
  EXPECT_FALSE(other->unprotect(*sealed));
}

TEST(Secrets, DamagedBytesAreRefused) {
  test::TempDir dir;
  auto secrets = makeUserSecrets(dir / "chave");
  auto sealed = *secrets->protect(bytes("segredo"));
  // The 7 letters seal to 47 bytes, so one bit is flipped at offsets 0, 24 and 46, each time in a
  // fresh copy.
  for (std::size_t at : {std::size_t(0), std::size_t(24), sealed.size() - 1}) {
    auto bad = sealed;
    bad[at] ^= 1;
    EXPECT_FALSE(secrets->unprotect(bad)) << at;
  }
  // One byte less than the fixed 40, so not even an empty text could fit.
  EXPECT_FALSE(secrets->unprotect(std::span(sealed).first(39)));
}

TEST(Secrets, DamagedKeyFileIsNeitherUsedNorReplaced) {
  test::TempDir dir;
  // Five bytes instead of the 32 of a key. Replacing the file would make everything sealed with
  // the former key unreadable, so protect fails and leaves it as it is.
  test::writeFile(dir / "chave", "curta");
  auto secrets = makeUserSecrets(dir / "chave");
  EXPECT_FALSE(secrets->protect(bytes("x")));
  EXPECT_EQ(test::readFile(dir / "chave"), "curta");
}

TEST(Secrets, ConcurrentFirstUsesAgreeOnOneKey) {
  test::TempDir dir;
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed.
  std::vector<std::vector<std::uint8_t>> sealed(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread has its own object, so they can agree only through the file. A failure becomes
      // an empty vector, which the reader then refuses.
      sealed[i] =
          makeUserSecrets(dir / "k" / "chave")->protect(bytes("x")).value_or(std::vector<std::uint8_t>{});
    });
  for (auto& t : threads)
    t.join();
  auto reader = makeUserSecrets(dir / "k" / "chave");
  for (const auto& s : sealed) {
    auto back = reader->unprotect(s);
    ASSERT_TRUE(back);
    EXPECT_EQ(text(*back), "x");
  }
}

TEST(Secrets, UserKeyFileLivesInTheConfigurationFolder) {
  EXPECT_EQ(userKeyFile(test::fakeEnvironment({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})),
            std::filesystem::path("/c/vandrel-pradnel/chave"));
  EXPECT_EQ(userKeyFile(test::fakeEnvironment({{"HOME", "/h"}})),
            std::filesystem::path("/h/.config/vandrel-pradnel/chave"));
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and HOME decides.
  EXPECT_EQ(userKeyFile(test::fakeEnvironment({{"XDG_CONFIG_HOME", "relativa"}, {"HOME", "/h"}})),
            std::filesystem::path("/h/.config/vandrel-pradnel/chave"));
  EXPECT_FALSE(userKeyFile(test::fakeEnvironment({})));
}

} // namespace
} // namespace vp::platform
