// The small POSIX services of the platform layer: errno texts, thread names and stacks, local time, wiping.
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/thread.h"

#include <pthread.h>
#include <string.h>

#include <cstring>
#include <system_error>

namespace vp::platform {

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

void nameThisThread(const char* name) {
  // Linux allows 15 characters and the terminating NUL.
  char shortName[16] = {};
  // At most 15 bytes go into a zero-filled array, so the text stays terminated. Uncut, a longer
  // name would be refused with ERANGE and the thread left unnamed.
  std::strncpy(shortName, name, sizeof shortName - 1);
  pthread_setname_np(pthread_self(), shortName);
}

namespace {
void* runWork(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
} // namespace

// Blocks until the work has run; an error text means it never started.
std::optional<std::string> runOnThreadWithStack(std::size_t stackBytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return errnoText(rc);
  if (int rc = pthread_attr_setstacksize(&attr, stackBytes); rc != 0) {
    pthread_attr_destroy(&attr);
    return errnoText(rc);
  }
  pthread_t thread;
  // The thread gets the address of the caller's own function, which stays alive because the join
  // below holds this call back. runWork restores the const that is cast away here.
  int rc = pthread_create(&thread, &attr, runWork, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return errnoText(rc);
  pthread_join(thread, nullptr);
  return std::nullopt;
}

std::tm localTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

void wipe(std::span<std::uint8_t> bytes) {
  // Unlike a plain memset, explicit_bzero is not optimised away when the buffer is never read
  // again.
  if (!bytes.empty())
    explicit_bzero(bytes.data(), bytes.size());
}

} // namespace vp::platform
