/* Broken builds of the camera library, for the bridge's failure paths:
   - STAND_IN_PARTIAL exports vxCreateCamera and vxSendFrame but not vxDeleteCamera;
   - STAND_IN_DYING is complete, but the thread that sends it its second frame ends inside the call, as a
     sender thread that dies under the host would. */
#include <pthread.h>
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

static int camera;
static int framesSeen;

EXPORT void* vxCreateCamera(int32_t width, int32_t height, float framerate) {
  (void)width;
  (void)height;
  (void)framerate;
  framesSeen = 0;
  return &camera;
}

EXPORT void vxSendFrame(void* handle, const uint8_t* image) {
  (void)handle;
  (void)image;
#ifdef STAND_IN_DYING
  if (++framesSeen == 2)
    pthread_exit(0);
#endif
}

#ifndef STAND_IN_PARTIAL
EXPORT void vxDeleteCamera(void* handle) {
  (void)handle;
}
#endif
