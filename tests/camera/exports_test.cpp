// The shared object that the host loads by path exports the five sender functions.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "peer_process.h"

namespace velko::test {
namespace {

// Names are looked up as plain strings, so a function that lost its C linkage or was hidden from
// the dynamic symbol table would come back null here.
TEST(SharedObject, ExportsTheSenderFunctionsWithCLinkage) {
  ChannelNamespace names;
  void* library = ::dlopen(VELKO_CAMERA_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  for (const char* name :
       {"vxCreateCamera", "vxDeleteCamera", "vxIsConnected", "vxSendFrame", "vxWaitForConnection"}) {
    EXPECT_NE(::dlsym(library, name), nullptr) << name;
  }
  using Create = void* (*)(int, int, float);
  using Delete = void (*)(void*);
  auto create = reinterpret_cast<Create>(::dlsym(library, "vxCreateCamera"));
  auto destroy = reinterpret_cast<Delete>(::dlsym(library, "vxDeleteCamera"));
  // The library must accept this size; dlsym returns bare addresses, so the casts above have to
  // match its real signatures.
  void* camera = create(1280, 720, 30);
  EXPECT_NE(camera, nullptr);
  destroy(camera);
  // A C++ name must not resolve even though the library uses C++ inside.
  EXPECT_EQ(::dlsym(library, "_ZN5velko11FrameBuffer4openEv"), nullptr) << "internals stay hidden";
  ::dlclose(library);
}

} // namespace
} // namespace velko::test
