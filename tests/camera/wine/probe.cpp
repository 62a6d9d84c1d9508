// A Windows program that uses the "Velko" camera the way a video application does, under Wine.
// It prints one line per check ("check NAME ok" or "check NAME FAIL detail") and "done" at the end;
// the Linux test drives it and the sender.
//   probe enumerate          the category lists the camera; its class key exists
//   probe nosender           a filter made without a sender refuses every format question
//   probe stream W H         samples of a live sender, then (after "go" on input) of a deleted one
//   probe unload DLL         class factory, aggregation and unload accounting of the library
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <dshow.h>
#include <qedit.h>
#include <windows.h>

#include "pattern.h"

// Only declarations: the definitions of both class ids have to come from a library at link time.
extern "C" const CLSID CLSID_SampleGrabber;
extern "C" const CLSID CLSID_NullRenderer;

namespace {

// The same id is spelled out as text in the registry path of enumerate(); a change to one needs
// the other. unload() passes it straight to the library's class factory export.
const CLSID CLSID_TESSAVO = {0xcca5965a, 0x2f43, 0x4865, {0xbc, 0x87, 0x6f, 0xbd, 0x2d, 0xdf, 0x4b, 0xbf}};

// Raised by check() only. main() prints it after "done" and turns any value above zero into exit
// code 1.
int failures = 0;

// The Linux side recognises a failure by the text " FAIL" in a line, so that word must stay in the
// format. Each line is flushed at once because output to a pipe is buffered: a crash would
// otherwise lose the checks already made.
void check(const char* name, bool ok, const std::string& detail = "") {
  if (ok) {
    std::printf("check %s ok\n", name);
  } else {
    ++failures;
    std::printf("check %s FAIL %s\n", name, detail.c_str());
  }
  std::fflush(stdout);
}

// Eight digits with the prefix and the terminator take 11 characters, so 16 is enough; E_FAIL
// gives 0x80004005.
std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

// Compares the exact code, since S_OK and S_FALSE both count as success for SUCCEEDED and many
// checks here must tell them apart.
void checkHr(const char* name, HRESULT got, HRESULT expected) {
  check(name, got == expected, "got " + hex(got) + " expected " + hex(expected));
}

// Owner of one COM reference. Copying is deleted because two owners of the same pointer would
// release it twice.
template <typename T> struct Ptr {
  T* p = nullptr;
  Ptr() = default;
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  ~Ptr() { reset(); }
  // Clearing the pointer makes a second call, or the destructor after an explicit reset(), do
  // nothing.
  void reset() {
    if (p != nullptr) {
      p->Release();
      p = nullptr;
    }
  }
  // Drops the reference already held before lending the address, so a variable can be filled again
  // without a leak, as unload() does with its factory. After a call that writes nothing the
  // pointer is null.
  T** out() {
    reset();
    return &p;
  }
  // The cast takes away the type check: the interface id passed beside it must be the one of T.
  void** outv() { return reinterpret_cast<void**>(out()); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// For types the callee allocated whole, as GetFormat() and GetStreamCaps() do. The block and the
// reference go first, because their pointers lie in the structure freed last. Types from rgbType()
// live on the stack and must not come here; only their pbFormat is freed.
void freeType(AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) {
    return;
  }
  if (mt->cbFormat != 0) {
    CoTaskMemFree(mt->pbFormat);
  }
  if (mt->pUnk != nullptr) {
    mt->pUnk->Release();
  }
  CoTaskMemFree(mt);
}

// Monikers of the video input category whose friendly name is "Velko".
std::vector<IMoniker*> findVelko() {
  // Each moniker in the result carries a reference that the caller has to release.
  std::vector<IMoniker*> found;
  Ptr<ICreateDevEnum> devices;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              devices.outv()))) {
    return found;
  }
  Ptr<IEnumMoniker> monikers;
  // An empty category answers S_FALSE with a null enumerator, which FAILED would let through to
  // the loop below.
  if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.out(), 0) != S_OK) {
    return found;
  }
  IMoniker* moniker = nullptr;
  while (monikers->Next(1, &moniker, nullptr) == S_OK) {
    Ptr<IPropertyBag> bag;
    VARIANT name;
    // VariantClear() below runs even when the bag could not be opened or read, so the variant has
    // to be valid from the start.
    VariantInit(&name);
    bool velko = false;
    // The type is tested before bstrVal is read, since a property may hold something other than a
    // string.
    if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.outv())) &&
        SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR) {
      velko = std::wcscmp(name.bstrVal, L"Velko") == 0;
    }
    // Frees the string, so the comparison has to be finished by now; its result is kept in a plain
    // bool.
    VariantClear(&name);
    if (velko) {
      // The reference from Next() moves into the vector; for other devices it is given back here.
      // Either way it has exactly one owner.
      found.push_back(moniker);
    } else {
      moniker->Release();
    }
  }
  return found;
}

// Binds the first match and ignores further ones; enumerate() is the mode that counts them. The
// monikers are released whether or not binding worked, and the empty test keeps monikers[0] from
// being read when nothing was found.
bool createVelko(Ptr<IBaseFilter>& filter) {
  auto monikers = findVelko();
  bool ok = !monikers.empty() &&
            SUCCEEDED(monikers[0]->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.outv()));
  for (IMoniker* m : monikers) {
    m->Release();
  }
  return ok;
}

// Next() answers S_FALSE when the filter has no pin, hence the comparison with S_OK.
bool firstPin(IBaseFilter* filter, Ptr<IPin>& pin) {
  Ptr<IEnumPins> pins;
  return SUCCEEDED(filter->EnumPins(pins.out())) && pins->Next(1, pin.out(), nullptr) == S_OK;
}

// Makes no check() call and so never fails by itself: it prints plain facts, because the same mode
// runs while the camera is registered (count 1, key 1) and after it was removed (count 0, key 0).
// The driver decides which is right.
void enumerate() {
  const auto monikers = findVelko();
  std::printf("count %u\n", static_cast<unsigned>(monikers.size()));
  for (IMoniker* m : monikers) {
    m->Release();
  }
  HKEY key = nullptr;
  const bool present = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{CCA5965A-2F43-4865-BC87-6FBD2DDF4BBF}", 0,
                                     KEY_READ, &key) == ERROR_SUCCESS;
  if (present) {
    wchar_t value[512] = {};
    // The size is given in bytes, not characters: 512 wide characters of two bytes make 1024.
    DWORD size = sizeof value;
    // Only a string value is accepted. If it is missing, no "threading" line appears, and the
    // driver notices its absence.
    if (RegGetValueW(key, L"InprocServer32", L"ThreadingModel", RRF_RT_REG_SZ, nullptr, value, &size) ==
        ERROR_SUCCESS) {
      std::printf("threading %ls\n", value);
    }
    RegCloseKey(key);
  }
  std::printf("key %d\n", present ? 1 : 0);
}

// The format block comes from CoTaskMemAlloc while the structure is returned by value, so the
// caller frees pbFormat alone. Depth and compression stay 24-bit BI_RGB whatever subtype is
// passed, which lets a test vary the subtype and nothing else.
AM_MEDIA_TYPE rgbType(int width, int height, const GUID& subtype = MEDIASUBTYPE_RGB24) {
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = subtype;
  mt.formattype = FORMAT_VideoInfo;
  auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  // Clears the fields not set below, among them the rectangles, bit rate, frame interval and image
  // size.
  std::memset(vih, 0, sizeof *vih);
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = width;
  vih->bmiHeader.biHeight = height;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 24;
  vih->bmiHeader.biCompression = BI_RGB;
  mt.cbFormat = sizeof(VIDEOINFOHEADER);
  mt.pbFormat = reinterpret_cast<BYTE*>(vih);
  return mt;
}

// Must run while no sender exists. The filter can still be created, and its interfaces are there,
// but each question about a format has to end in E_FAIL rather than in an invented default.
void noSender() {
  Ptr<IBaseFilter> filter;
  check("created-without-sender", createVelko(filter));
  // The failed check is already counted; going on would dereference a null pointer.
  if (!filter) {
    return;
  }
  Ptr<IAMStreamConfig> config;
  check("filter-has-stream-config", SUCCEEDED(filter->QueryInterface(IID_IAMStreamConfig, config.outv())));
  AM_MEDIA_TYPE* mt = nullptr;
  checkHr("getformat-fails", config->GetFormat(&mt), E_FAIL);
  int count = 0;
  int size = 0;
  checkHr("capabilities-fail", config->GetNumberOfCapabilities(&count, &size), E_FAIL);
  VIDEO_STREAM_CONFIG_CAPS caps{};
  // Index 0 is the one configEdgeCases() gets S_OK for with a live sender, so the refusal is not
  // about the index.
  checkHr("streamcaps-fail", config->GetStreamCaps(0, &mt, reinterpret_cast<BYTE*>(&caps)), E_FAIL);
  // A well-formed RGB24 type, so that the refusal below cannot be blamed on a malformed argument.
  AM_MEDIA_TYPE own = rgbType(64, 48);
  checkHr("setformat-fails", config->SetFormat(&own), E_FAIL);
  CoTaskMemFree(own.pbFormat);

  Ptr<IPin> pin;
  check("has-pin", firstPin(filter.p, pin));
  Ptr<IEnumMediaTypes> types;
  check("enum-types", SUCCEEDED(pin->EnumMediaTypes(types.out())));
  AM_MEDIA_TYPE* first = nullptr;
  // The enumerator itself is created without error and is simply empty, so the first Next()
  // already reports S_FALSE.
  checkHr("no-media-type", types->Next(1, &first, nullptr), S_FALSE);
  Ptr<IAMStreamConfig> pinConfig;
  check("pin-has-stream-config", SUCCEEDED(pin->QueryInterface(IID_IAMStreamConfig, pinConfig.outv())));
  checkHr("pin-getformat-fails", pinConfig->GetFormat(&mt), E_FAIL);

  // The application cannot connect it.
  Ptr<IGraphBuilder> graph;
  Ptr<IBaseFilter> renderer;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.outv());
  CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.outv());
  // ConnectDirect() works on filters that are in the graph, so both are added before the attempt.
  graph->AddFilter(filter.p, L"Velko");
  graph->AddFilter(renderer.p, L"Null");
  Ptr<IPin> input;
  firstPin(renderer.p, input);
  check("connect-fails", FAILED(graph->ConnectDirect(pin.p, input.p, nullptr)));
}

// One delivered frame. The stamps are in units of 100 ns and start at -1, which cannot be confused
// with the 0 expected of the first sample; "at" is the arrival in milliseconds from
// GetTickCount().
struct Sample {
  std::vector<BYTE> data;
  REFERENCE_TIME start = -1;
  REFERENCE_TIME stop = -1;
  DWORD at = 0;
};

// Receives frames on the graph's streaming thread while stream() collects them on the main thread
// through take(). It lives on the stack of stream(), which stops the graph before the object goes
// out of scope; an early return added in between would break that.
class Grabber final : public ISampleGrabberCB {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
      *ppv = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Constant counts, never zero and never deleting: the lifetime is that of the stack variable,
  // which is also why QueryInterface() hands out the pointer without counting.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Copies the bytes because the buffer belongs to the sample and is used again after the callback
  // returns.
  HRESULT STDMETHODCALLTYPE SampleCB(double, IMediaSample* sample) override {
    Sample s;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    s.data.assign(data, data + sample->GetActualDataLength());
    sample->GetTime(&s.start, &s.stop);
    s.at = GetTickCount();
    // Taken only after the frame is copied, so that take() waits for no more than a push into the
    // vector.
    std::lock_guard guard(lock_);
    samples_.push_back(std::move(s));
    return S_OK;
  }
  // Not used: stream() passes 0 to SetCallback(), which selects SampleCB().
  HRESULT STDMETHODCALLTYPE BufferCB(double, BYTE*, long) override { return S_OK; }
  // Hands over everything gathered so far and leaves the member empty, so the next call returns
  // only newer samples. The result is built before the guard is released.
  std::vector<Sample> take() {
    std::lock_guard guard(lock_);
    return std::move(samples_);
  }

private:
  std::mutex lock_;
  std::vector<Sample> samples_;
};

// The pattern's seed from the top-left pixel's blue byte, which ends up in the last row.
int seedOf(const std::vector<BYTE>& sample, int width, int height) {
  // Rows are padded to a multiple of four bytes: width 64 gives 192, width 65 gives 195 rounded up
  // to 196.
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  // The image is stored bottom-up, so the top row starts at stride * (height - 1): 192 * 47 = 9024
  // for 64x48.
  const BYTE blue = sample[stride * (height - 1)];
  // Tries the seeds in turn and takes the lowest that fits this one byte. That is only a
  // candidate, so the caller still compares the whole frame.
  for (int seed = 0; seed < 256; ++seed) {
    if (velko::test::patternByte(0, 0, 0, seed) == blue) {
      return seed;
    }
  }
  return -1;
}

// Needs a live sender of this size at 30 frames per second. It runs on the unconnected pin, and
// the SetFormat() calls it expects to succeed all keep the sender's size or give none.
void configEdgeCases(IBaseFilter* filter, IPin* pin, int width, int height) {
  Ptr<IAMStreamConfig> config;
  check("stream-config", SUCCEEDED(filter->QueryInterface(IID_IAMStreamConfig, config.outv())));
  int count = 0;
  int size = 0;
  checkHr("capabilities", config->GetNumberOfCapabilities(&count, &size), S_OK);
  // One capability, because the sender dictates a single format; 128 is the size of
  // VIDEO_STREAM_CONFIG_CAPS.
  check("capabilities-count-size", count == 1 && size == 128,
        std::to_string(count) + " " + std::to_string(size));
  checkHr("capabilities-null", config->GetNumberOfCapabilities(nullptr, &size), E_POINTER);

  AM_MEDIA_TYPE* mt = nullptr;
  VIDEO_STREAM_CONFIG_CAPS caps{};
  // The first index past the end is reported with S_FALSE, which is not an error code, unlike a
  // null pointer.
  checkHr("streamcaps-index-1", config->GetStreamCaps(1, &mt, reinterpret_cast<BYTE*>(&caps)), S_FALSE);
  checkHr("streamcaps-null", config->GetStreamCaps(0, nullptr, reinterpret_cast<BYTE*>(&caps)), E_POINTER);
  checkHr("streamcaps-0", config->GetStreamCaps(0, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
  // Frame time at 30 per second in 100 ns units: 333333.3 plus one half, cut to 333333.
  const auto expectedInterval = static_cast<REFERENCE_TIME>(10000000.0f / 30.0f + 0.5f);
  // For 64x48 this is 64 * 48 * 24 * 30 = 2211840. The product is made in float, which can round
  // values above 2^24, and the comparison below is exact.
  const auto expectedBits = static_cast<LONG>(static_cast<float>(width) * height * 24 * 30);
  // Smallest and largest values coincide, since there is nothing to choose from.
  check("streamcaps-record",
        caps.guid == FORMAT_VideoInfo && caps.InputSize.cx == width && caps.InputSize.cy == height &&
            caps.MinOutputSize.cx == width && caps.MaxOutputSize.cy == height && caps.CropGranularityX == 1 &&
            caps.OutputGranularityY == 1 && caps.StretchTapsX == 0 &&
            caps.MinFrameInterval == expectedInterval && caps.MaxFrameInterval == expectedInterval &&
            caps.MinBitsPerSecond == expectedBits && caps.MaxBitsPerSecond == expectedBits,
        std::to_string(caps.MinFrameInterval) + " " + std::to_string(caps.MinBitsPerSecond));
  freeType(mt);

  // freeType() does not clear the caller's pointer; without this a failing GetFormat() could leave
  // the freed address and pass the null test below.
  mt = nullptr;
  checkHr("getformat", config->GetFormat(&mt), S_OK);
  if (mt != nullptr) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    // Padded row times height, 192 * 48 = 9216 bytes for 64x48.
    const DWORD image = static_cast<DWORD>(height) * ((width * 3 + 3) & ~3);
    check("format-rgb24", mt->majortype == MEDIATYPE_Video && mt->subtype == MEDIASUBTYPE_RGB24 &&
                              mt->formattype == FORMAT_VideoInfo && mt->cbFormat == 88 &&
                              mt->bFixedSizeSamples && !mt->bTemporalCompression && mt->lSampleSize == image);
    // A positive height means bottom-up rows, the order seedOf() and makeBottomUp() count on.
    check("format-bitmap", vih->bmiHeader.biWidth == width && vih->bmiHeader.biHeight == height &&
                               vih->bmiHeader.biBitCount == 24 && vih->bmiHeader.biCompression == BI_RGB &&
                               vih->bmiHeader.biSizeImage == image && vih->bmiHeader.biSize == 40 &&
                               vih->bmiHeader.biPlanes == 1);
    check("format-timing",
          vih->AvgTimePerFrame == expectedInterval && vih->dwBitRate == static_cast<DWORD>(expectedBits),
          std::to_string(vih->AvgTimePerFrame) + " " + std::to_string(vih->dwBitRate));
    // Handing back the type just received has to work.
    checkHr("setformat-own", config->SetFormat(mt), S_OK);
    freeType(mt);
  }
  // The probe must not be run with a 640x480 sender, or this size would be no other size.
  AM_MEDIA_TYPE other = rgbType(640, 480);
  checkHr("setformat-other-size", config->SetFormat(&other), E_FAIL);
  CoTaskMemFree(other.pbFormat);
  // Size and format block are right, so the subtype alone is what gets refused.
  AM_MEDIA_TYPE yuy2 = rgbType(width, height, MEDIASUBTYPE_YUY2);
  checkHr("setformat-yuy2", config->SetFormat(&yuy2), E_FAIL);
  // Now only the format type is unusual, and S_OK is expected: the caller is not turned away for
  // it.
  yuy2.subtype = MEDIASUBTYPE_RGB24;
  yuy2.formattype = FORMAT_VideoInfo2;
  checkHr("setformat-other-format-type", config->SetFormat(&yuy2), S_OK);
  CoTaskMemFree(yuy2.pbFormat);
  // A type without a block states no size that could disagree, so it is accepted. The pointer is
  // cleared after the free so that no dangling address is passed on.
  AM_MEDIA_TYPE bare = rgbType(width, height);
  CoTaskMemFree(bare.pbFormat);
  bare.pbFormat = nullptr;
  bare.cbFormat = 0;
  checkHr("setformat-no-block", config->SetFormat(&bare), S_OK);
  checkHr("setformat-null", config->SetFormat(nullptr), E_POINTER);

  Ptr<IKsPropertySet> props;
  check("property-set", SUCCEEDED(pin->QueryInterface(IID_IKsPropertySet, props.outv())));
  GUID category{};
  DWORD returned = 0;
  checkHr("category",
          props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 16, &returned), S_OK);
  check("category-capture", category == PIN_CATEGORY_CAPTURE && returned == 16);
  // One byte less than a GUID needs.
  checkHr("category-15-bytes",
          props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 15, nullptr),
          E_UNEXPECTED);
  // Cleared so that the 16 checked below can only come from this call, which passes no buffer and
  // asks just for the length.
  returned = 0;
  checkHr("category-size-only",
          props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 0, &returned), S_OK);
  check("category-size-16", returned == 16);
  checkHr("category-no-pointers",
          props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 0, nullptr), E_POINTER);
  // Any GUID other than the pin property set would do here; the category's own is at hand.
  checkHr("other-set",
          props->Get(PIN_CATEGORY_CAPTURE, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 16, &returned),
          E_PROP_SET_UNSUPPORTED);
  checkHr("other-id", props->Get(AMPROPSETID_Pin, 1, nullptr, 0, &category, 16, &returned),
          E_PROP_ID_UNSUPPORTED);
  checkHr("set-not-implemented",
          props->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 16), E_NOTIMPL);
  DWORD support = 0;
  checkHr("query-supported", props->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support), S_OK);
  // Compared for equality rather than by bit, so a claim to support setting would fail too.
  check("supports-get", support == KSPROPERTY_SUPPORT_GET);
  checkHr("query-other-id", props->QuerySupported(AMPROPSETID_Pin, 5, &support), E_PROP_ID_UNSUPPORTED);

  // The pin allocates the string and the caller frees it. unload() looks the pin up by this same
  // name.
  LPWSTR id = nullptr;
  pin->QueryId(&id);
  check("pin-name", id != nullptr && std::wcscmp(id, L"Velko Stream") == 0);
  CoTaskMemFree(id);
}

// Two phases on one running graph: first the frames of a live sender, then, after a line on input,
// those that follow its deletion. The sender must exist with this size before the filter is
// created.
void stream(int width, int height) {
  Ptr<IBaseFilter> filter;
  check("created-with-sender", createVelko(filter));
  if (!filter) {
    return;
  }
  Ptr<IPin> pin;
  check("has-pin", firstPin(filter.p, pin));
  configEdgeCases(filter.p, pin.p, width, height);

  Ptr<IGraphBuilder> graph;
  Ptr<ICaptureGraphBuilder2> builder;
  Ptr<IBaseFilter> grabberFilter;
  Ptr<ISampleGrabber> grabber;
  Ptr<IBaseFilter> renderer;
  check("graph", SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IGraphBuilder, graph.outv())));
  check("builder", SUCCEEDED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_ICaptureGraphBuilder2, builder.outv())));
  check("grabber", SUCCEEDED(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_IBaseFilter, grabberFilter.outv())));
  check("renderer", SUCCEEDED(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                               IID_IBaseFilter, renderer.outv())));
  if (!graph || !builder || !grabberFilter || !renderer) {
    return;
  }
  builder->SetFiltergraph(graph.p);
  grabberFilter->QueryInterface(IID_ISampleGrabber, grabber.outv());
  // Only major type and subtype are filled in, so frames of any size match. It has to be set
  // before the pins are connected, because it restricts what the grabber's input accepts.
  AM_MEDIA_TYPE wanted{};
  wanted.majortype = MEDIATYPE_Video;
  wanted.subtype = MEDIASUBTYPE_RGB24;
  grabber->SetMediaType(&wanted);
  Grabber callback;
  grabber->SetCallback(&callback, 0);
  graph->AddFilter(filter.p, L"Velko");
  graph->AddFilter(grabberFilter.p, L"Grabber");
  graph->AddFilter(renderer.p, L"Null");
  // The application finds the capture pin by its category (asked through IKsPropertySet) and
  // connects it straight to the grabber. (Wine's RenderStream would put its Smart Tee in between,
  // which copies every sample into a second buffer of the source's own allocator.)
  Ptr<IPin> capture;
  checkHr("find-capture-pin",
          builder->FindPin(filter.p, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, FALSE, 0,
                           capture.out()),
          S_OK);
  // The search by category has to lead to the very pin that firstPin() returned.
  check("capture-pin-is-the-stream", capture.p == pin.p);
  Ptr<IPin> grabberIn;
  Ptr<IPin> grabberOut;
  Ptr<IPin> rendererIn;
  builder->FindPin(grabberFilter.p, PINDIR_INPUT, nullptr, nullptr, TRUE, 0, grabberIn.out());
  builder->FindPin(grabberFilter.p, PINDIR_OUTPUT, nullptr, nullptr, TRUE, 0, grabberOut.out());
  builder->FindPin(renderer.p, PINDIR_INPUT, nullptr, nullptr, TRUE, 0, rendererIn.out());
  // No media type is given: the two pins agree on one themselves, and no other filter is put
  // between them.
  checkHr("connect-source", graph->ConnectDirect(pin.p, grabberIn.p, nullptr), S_OK);
  checkHr("connect-renderer", graph->ConnectDirect(grabberOut.p, rendererIn.p, nullptr), S_OK);
  // The caller's own structure is filled in, so only the format block inside has to be freed.
  AM_MEDIA_TYPE connected{};
  checkHr("connected", pin->ConnectionMediaType(&connected), S_OK);
  check("connected-rgb24", connected.subtype == MEDIASUBTYPE_RGB24);
  if (connected.cbFormat != 0) {
    CoTaskMemFree(connected.pbFormat);
  }

  Ptr<IMediaControl> control;
  graph->QueryInterface(IID_IMediaControl, control.outv());
  // Run() may answer S_FALSE while the filters are still starting, so any success code will do.
  check("run", SUCCEEDED(control->Run()));
  Sleep(1500);
  auto live = callback.take();
  const std::size_t imageSize = static_cast<std::size_t>(height) * ((width * 3 + 3) & ~3);
  int matching = 0;
  int lastSeed = -1;
  for (const auto& s : live) {
    const int seed = seedOf(s.data, width, height);
    // The seed was guessed from one byte; here the full frame is rebuilt from it and compared byte
    // for byte.
    if (seed >= 0 && s.data.size() == imageSize && s.data == velko::test::makeBottomUp(width, height, seed)) {
      ++matching;
      lastSeed = seed;
    }
  }
  std::printf("live %u %d\n", static_cast<unsigned>(live.size()), matching);
  check("live-samples-are-flipped-frames", !live.empty() && matching == static_cast<int>(live.size()),
        std::to_string(matching) + " of " + std::to_string(live.size()));
  // 330000 units are 33 ms, not the 333333 announced as the frame time. Two samples are the least
  // that show a step.
  bool stamps = live.size() >= 2 && live[0].start == 0 && live[0].stop == 330000;
  for (std::size_t i = 1; stamps && i < live.size(); ++i) {
    // Each sample starts where the one before stopped: 0 to 330000, then 330000 to 660000.
    stamps = live[i].start == live[i - 1].stop && live[i].stop - live[i].start == 330000;
  }
  check("time-stamps-step-33ms", stamps,
        live.empty() ? "none" : std::to_string(live[0].start) + ".." + std::to_string(live[0].stop));

  // The driver deletes the sender now.
  std::printf("ready-to-delete\n");
  // The driver waits for this line and the probe then waits for the driver; left in the buffer, it
  // would block both.
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  // Throws away what arrived while waiting, so that "after" starts with the samples since the
  // driver's line.
  callback.take();
  // Taken when the probe resumes, which is after the deletion itself; the printed delay counts
  // from here.
  const DWORD deletedAt = GetTickCount();
  Sleep(2000);
  auto after = callback.take();
  // Samples delivered before the loss was seen can still be live; every later one is the last
  // frame the sender wrote, at a quarter of its brightness.
  auto dimmedSeed = [&](const std::vector<BYTE>& data) {
    // Compares whole dimmed frames, since seedOf() looks for a byte at full brightness.
    for (int seed = 0; seed < 256; ++seed) {
      if (data == velko::test::makeBottomUp(width, height, seed, 2)) {
        return seed;
      }
    }
    return -1;
  };
  // The size of the list stands for "none found": the count of stills then comes out as 0 and
  // allDim as false.
  std::size_t firstDim = after.size();
  int stillSeed = -1;
  for (std::size_t i = 0; i < after.size(); ++i) {
    stillSeed = dimmedSeed(after[i].data);
    if (stillSeed >= 0) {
      firstDim = i;
      break;
    }
  }
  bool allDim = firstDim < after.size();
  // The same seed is required to the end, so a picture that still changes after the loss fails.
  for (std::size_t i = firstDim; allDim && i < after.size(); ++i) {
    allDim = after[i].data == velko::test::makeBottomUp(width, height, stillSeed, 2);
  }
  (void)lastSeed;
  const unsigned stills = static_cast<unsigned>(after.size() - firstDim);
  std::printf("dimmed %u after %lu ms\n", stills,
              firstDim < after.size() ? static_cast<unsigned long>(after[firstDim].at - deletedAt) : 0ul);
  // At most two samples may still be live before the first dimmed one.
  check("still-picture-dimmed-to-a-quarter", allDim && firstDim <= 2,
        "first dimmed sample " + std::to_string(firstDim) + " of " + std::to_string(after.size()));
  // Ten per second for 2 s would be 20; the range from 12 to 26 leaves room for an uneven
  // scheduler.
  check("still-picture-ten-per-second", stills >= 12 && stills <= 26, std::to_string(stills) + " in 2 s");
  // Ends the callbacks before the Grabber on this stack is destroyed.
  control->Stop();
}

// The outer object of an aggregation. It offers no interface at all and, being a stack variable,
// keeps constant counts.
class Outer final : public IUnknown {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// Takes and drops references in a fixed order and asks DllCanUnloadNow() between the steps. Moving
// a reset() changes which holder a check proves.
void unload(const char* path) {
  // Loaded by path and not through COM, so this mode works without the camera being registered.
  HMODULE library = LoadLibraryA(path);
  check("load", library != nullptr);
  if (library == nullptr) {
    return;
  }
  using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
  using CanUnloadNow = HRESULT(WINAPI*)();
  auto getClassObject = reinterpret_cast<GetClassObject>(GetProcAddress(library, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<CanUnloadNow>(GetProcAddress(library, "DllCanUnloadNow"));
  check("exports", getClassObject != nullptr && canUnloadNow != nullptr);
  checkHr("unload-when-idle", canUnloadNow(), S_OK);
  Ptr<IClassFactory> factory;
  // The id of an unrelated class, which the library has to turn down.
  checkHr("other-class", getClassObject(CLSID_NullRenderer, IID_IClassFactory, factory.outv()),
          CLASS_E_CLASSNOTAVAILABLE);
  checkHr("class-object", getClassObject(CLSID_TESSAVO, IID_IClassFactory, factory.outv()), S_OK);
  checkHr("factory-keeps-loaded", canUnloadNow(), S_FALSE);
  Ptr<IBaseFilter> filter;
  checkHr("create", factory->CreateInstance(nullptr, IID_IBaseFilter, filter.outv()), S_OK);
  Outer outer;
  Ptr<IBaseFilter> refused;
  // COM lets an aggregated object be asked for IUnknown only, so the same call with IBaseFilter
  // has to fail.
  check("aggregation-needs-iunknown",
        FAILED(factory->CreateInstance(&outer, IID_IBaseFilter, refused.outv())));
  Ptr<IUnknown> inner;
  checkHr("aggregation-with-iunknown", factory->CreateInstance(&outer, IID_IUnknown, inner.outv()), S_OK);
  inner.reset();
  // The lock is taken through a factory that is dropped right after, so its count must belong to
  // the library and not to the factory.
  factory->LockServer(TRUE);
  factory.reset();
  checkHr("filter-keeps-loaded", canUnloadNow(), S_FALSE);
  CLSID clsid{};
  filter->GetClassID(&clsid);
  check("class-id", clsid == CLSID_TESSAVO);
  Ptr<IPin> pin;
  checkHr("find-pin", filter->FindPin(L"Velko Stream", pin.out()), S_OK);
  PIN_DIRECTION direction{};
  pin->QueryDirection(&direction);
  check("output-pin", direction == PINDIR_OUTPUT);
  pin.reset();
  filter.reset();
  // Factory, pin and filter are gone; the lock is the only thing left that can hold the library.
  checkHr("lock-keeps-loaded", canUnloadNow(), S_FALSE);
  // A factory has to be fetched again just to undo the lock.
  checkHr("class-object-again", getClassObject(CLSID_TESSAVO, IID_IClassFactory, factory.outv()), S_OK);
  factory->LockServer(FALSE);
  factory.reset();
  checkHr("unload-after-release", canUnloadNow(), S_OK);
  // Every pointer into the library is empty by now. A Release() after this line would jump into
  // unmapped code.
  FreeLibrary(library);
}

} // namespace

// Exit code 0 means all checks passed, 1 that at least one failed and 2 a wrong command line, in
// which case no "done" line is printed.
int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  // The main thread sleeps and reads input without a message loop, which a single-threaded
  // apartment would need.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const std::string mode = argv[1];
  if (mode == "enumerate") {
    enumerate();
  } else if (mode == "nosender") {
    noSender();
  } else if (mode == "stream" && argc >= 4) {
    stream(std::atoi(argv[2]), std::atoi(argv[3]));
  } else if (mode == "unload" && argc >= 3) {
    unload(argv[2]);
  } else {
    return 2;
  }
  // Each mode is a function of its own, so its interface pointers were released on return, before
  // COM is shut down.
  CoUninitialize();
  std::printf("done %d\n", failures);
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
