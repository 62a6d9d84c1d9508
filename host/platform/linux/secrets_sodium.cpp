// Secrets sealed with a per-user key: XSalsa20-Poly1305 (libsodium's secretbox) with a random nonce put in
// front of the sealed bytes. The key is 32 random bytes in a file only its owner can read, kept outside the
// app data folder, so a settings file copied to another user or machine cannot be opened there.
#include "platform/secrets.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vp::platform {

namespace {

constexpr std::size_t KEY_SIZE = crypto_secretbox_KEYBYTES;
constexpr std::size_t NONCE_SIZE = crypto_secretbox_NONCEBYTES;
constexpr std::size_t MAC_SIZE = crypto_secretbox_MACBYTES;

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

private:
  int fd_;
};

// The key, wiped from memory when it goes out of scope.
struct Key {
  std::array<std::uint8_t, KEY_SIZE> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

class SodiumSecrets : public Secrets {
public:
  explicit SodiumSecrets(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {
    ready_ = sodium_init() >= 0;
  }

  std::optional<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override {
    Key key;
    if (!ready_ || !(readKey(key) || createKey(key)))
      return std::nullopt;
    std::vector<std::uint8_t> sealed(NONCE_SIZE + MAC_SIZE + plain.size());
    randombytes_buf(sealed.data(), NONCE_SIZE);
    if (crypto_secretbox_easy(sealed.data() + NONCE_SIZE, plain.data(), plain.size(), sealed.data(),
                              key.bytes.data()) != 0)
      return std::nullopt;
    return sealed;
  }

  std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) override {
    if (!ready_ || sealed.size() < NONCE_SIZE + MAC_SIZE)
      return std::nullopt;
    Key key;
    // Reading never creates a key: a missing key means the secret belongs to someone else.
    if (!readKey(key))
      return std::nullopt;
    std::vector<std::uint8_t> plain(sealed.size() - NONCE_SIZE - MAC_SIZE);
    if (crypto_secretbox_open_easy(plain.data(), sealed.data() + NONCE_SIZE, sealed.size() - NONCE_SIZE,
                                   sealed.data(), key.bytes.data()) != 0)
      return std::nullopt;
    return plain;
  }

private:
  // True when the key file exists and holds exactly one key.
  bool readKey(Key& key) {
    Fd fd(::open(keyFile_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
      return false;
    std::size_t got = 0;
    while (got < KEY_SIZE) {
      ssize_t n = ::read(fd.get(), key.bytes.data() + got, KEY_SIZE - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += static_cast<std::size_t>(n);
    }
    std::uint8_t extra;
    return got == KEY_SIZE && ::read(fd.get(), &extra, 1) == 0;
  }

  // Makes a new key only when there is no key file at all: an existing but unreadable or damaged file is
  // left alone, since replacing it would make every secret sealed with it unreadable. Two processes
  // creating the key at once agree on one: the key is written whole to a private file and then linked
  // into place, which fails for the later one, who reads the winner's key.
  bool createKey(Key& key) {
    struct stat st;
    if (::stat(keyFile_.c_str(), &st) == 0 || errno != ENOENT)
      return false;
    std::filesystem::path folder = keyFile_.parent_path();
    std::error_code ec;
    if (folder.has_parent_path())
      std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return false;

    randombytes_buf(key.bytes.data(), key.bytes.size());
    std::array<unsigned char, 8> suffix;
    randombytes_buf(suffix.data(), suffix.size());
    std::string tmpName = keyFile_.filename().string() + ".";
    for (unsigned char c : suffix)
      tmpName += "0123456789abcdef"[c & 15];
    std::filesystem::path tmp = folder / (tmpName + ".tmp");

    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid())
      return false;
    bool written = writeAll(fd.get(), key.bytes.data(), key.bytes.size()) && ::fsync(fd.get()) == 0;
    written = fd.close() && written;
    bool linked = written && ::link(tmp.c_str(), keyFile_.c_str()) == 0;
    int linkError = errno;
    ::unlink(tmp.c_str());
    if (linked)
      return true;
    return written && linkError == EEXIST && readKey(key);
  }

  std::filesystem::path keyFile_;
  bool ready_ = false;
};

} // namespace

std::shared_ptr<Secrets> makeUserSecrets(std::filesystem::path keyFile) {
  return std::make_shared<SodiumSecrets>(std::move(keyFile));
}

std::optional<std::filesystem::path> userKeyFile(const Environment& env) {
  auto config = configFolder(env);
  if (!config)
    return std::nullopt;
  return *config / "vandrel-pradnel" / "chave";
}

} // namespace vp::platform
