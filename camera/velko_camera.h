/* Sender side of the "Velko" virtual camera: a program that produces video feeds it through these
   functions; every application that opened the camera plays the frames. Failures are reported only
   as a null handle, false or no effect. */
#ifndef VELKO_CAMERA_H
#define VELKO_CAMERA_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define VELKO_CAMERA_API
#else
#define VELKO_CAMERA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Width and height: 1..16384, multiples of 4; framerate ≥ 0 (0: not paced). Null on failure, when
   another sender exists in this session, or when the previous channel is still held by a reader. */
VELKO_CAMERA_API void* vxCreateCamera(int32_t width, int32_t height, float framerate);
VELKO_CAMERA_API void vxDeleteCamera(void* camera);
/* A receiver is attached and alive. */
VELKO_CAMERA_API bool vxIsConnected(void* camera);
/* One width × height × 3 image, BGR, top row first, no row padding. Sleeps to keep the frame rate. */
VELKO_CAMERA_API void vxSendFrame(void* camera, const uint8_t* image);
/* Time-out in seconds, 0 or less waits without limit. */
VELKO_CAMERA_API bool vxWaitForConnection(void* camera, float timeout);

#ifdef __cplusplus
}
#endif

#endif
