/*
 * Implements a capture filter and its single output pin, which offer one fixed RGB24 format taken
 * from the frame channel. createInstance builds the filter and then its pin, and the pin's feed is
 * built on the filter's channel. During connection the pin offers the type made by buildMediaType
 * and asks for one buffer of one frame; while streaming, FillBuffer has the feed write the picture
 * and its times into each sample. Format questions put to the pin are answered by the filter, so
 * both give the same answer. Most format calls fail while the channel is not valid.
 */
#include "tessavo.h"

#include <cstring>
#include <new>

namespace velko {

// 48 bytes of rectangles, rates and frame time plus the 40-byte BITMAPINFOHEADER. This size is
// published as cbFormat and is the smallest block SetFormat will read.
static_assert(sizeof(VIDEOINFOHEADER) == 88, "the format block is a VIDEOINFOHEADER");
// GetNumberOfCapabilities reports this size and GetStreamCaps copies as many bytes into the
// caller's buffer, so the two must agree.
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128, "the capability record has its documented size");

// Overwrites mt without freeing what it held, so pass an empty or uninitialised structure. On
// success the caller owns pbFormat, which is task memory; on failure mt is left zeroed with no
// format block.
HRESULT buildMediaType(const VideoFormat& format, AM_MEDIA_TYPE& mt) {
  mt = AM_MEDIA_TYPE{};
  auto* vih = static_cast<VIDEOINFOHEADER*>(::CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  if (vih == nullptr) {
    return E_OUTOFMEMORY;
  }
  // The source and target rectangles stay empty, which stands for the whole picture.
  std::memset(vih, 0, sizeof(VIDEOINFOHEADER));
  vih->dwBitRate = format.bitRate();
  vih->AvgTimePerFrame = format.averageTimePerFrame();
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = format.width;
  vih->bmiHeader.biHeight = format.height; // positive: rows bottom-up
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 24;
  vih->bmiHeader.biCompression = BI_RGB;
  vih->bmiHeader.biSizeImage = format.imageSize();
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_RGB24;
  mt.bFixedSizeSamples = TRUE;
  mt.bTemporalCompression = FALSE;
  mt.lSampleSize = format.imageSize();
  mt.formattype = FORMAT_VideoInfo;
  mt.cbFormat = sizeof(VIDEOINFOHEADER);
  mt.pbFormat = reinterpret_cast<BYTE*>(vih);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Filter

Tessavo::Tessavo(IUnknown* outer) : SourceFilter(outer, CLSID_TESSAVO) {}

// The pin goes first, while the channel its feed was built on still exists.
Tessavo::~Tessavo() {
  stream_.reset();
}

com::INonDelegatingUnknown* Tessavo::createInstance(IUnknown* outer, HRESULT* hr) {
  auto* filter = new (std::nothrow) Tessavo(outer);
  if (filter == nullptr) {
    *hr = E_OUTOFMEMORY;
    return nullptr;
  }
  // The count starts at 0, so this is the one reference the caller receives. Taking it before the
  // pin is built lets the failure path below give it back (0, 1, 0) instead of deleting the filter
  // directly.
  filter->NonDelegatingAddRef();
  filter->stream_.reset(new (std::nothrow) TessavoStream(*filter));
  if (!filter->stream_) {
    filter->NonDelegatingRelease();
    *hr = E_OUTOFMEMORY;
    return nullptr;
  }
  // The base class gets a plain pointer for its pin calls; ownership stays with stream_.
  filter->pin_ = filter->stream_.get();
  *hr = S_OK;
  return filter;
}

// Adds IAMStreamConfig to what the base filter answers. The reference is counted through the
// delegating AddRef, so it lands on the outer unknown when the filter is aggregated.
HRESULT STDMETHODCALLTYPE Tessavo::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) {
    return E_POINTER;
  }
  if (riid == IID_IAMStreamConfig) {
    return com::getInterface(static_cast<IAMStreamConfig*>(this), ppv);
  }
  return SourceFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Nothing is stored: the call only says whether the requested format is the one the channel
// already has. The frame time is not compared, so a request for another rate succeeds without
// changing the rate.
HRESULT STDMETHODCALLTYPE Tessavo::SetFormat(AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) {
    return E_POINTER;
  }
  if (!channel_.isValid()) {
    return E_FAIL;
  }
  if (mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_RGB24) {
    return E_FAIL;
  }
  // Without a VIDEOINFOHEADER there is no size to compare, so matching major type and subtype are
  // enough.
  if (mt->formattype != FORMAT_VideoInfo || mt->pbFormat == nullptr) {
    return S_OK;
  }
  // A block too small to be a VIDEOINFOHEADER is refused rather than read past its end.
  if (mt->cbFormat < sizeof(VIDEOINFOHEADER)) {
    return E_FAIL;
  }
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
  const VideoFormat format = channel_.format();
  const BITMAPINFOHEADER& bmi = vih->bmiHeader;
  // The height is compared with its sign. With a 1280x720 channel, a top-down request carries -720
  // and is refused.
  if (bmi.biWidth == format.width && bmi.biHeight == format.height && bmi.biBitCount == 24 &&
      bmi.biCompression == BI_RGB) {
    return S_OK;
  }
  return E_FAIL;
}

// The caller receives two task-memory blocks, the structure and its format block, and must free
// both. *mt is written only on success.
HRESULT STDMETHODCALLTYPE Tessavo::GetFormat(AM_MEDIA_TYPE** mt) {
  if (mt == nullptr) {
    return E_POINTER;
  }
  if (!channel_.isValid()) {
    return E_FAIL;
  }
  auto* result = static_cast<AM_MEDIA_TYPE*>(::CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (result == nullptr) {
    return E_OUTOFMEMORY;
  }
  // A failed build leaves no format block behind, so freeing the structure alone is enough.
  if (FAILED(buildMediaType(channel_.format(), *result))) {
    ::CoTaskMemFree(result);
    return E_OUTOFMEMORY;
  }
  *mt = result;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Tessavo::GetNumberOfCapabilities(int* count, int* size) {
  if (count == nullptr || size == nullptr) {
    return E_POINTER;
  }
  if (!channel_.isValid()) {
    return E_FAIL;
  }
  *count = 1;
  *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Tessavo::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  if (mt == nullptr || caps == nullptr) {
    return E_POINTER;
  }
  if (!channel_.isValid()) {
    return E_FAIL;
  }
  // S_FALSE passes a SUCCEEDED test, so callers must compare with S_OK before using mt or caps,
  // which are left untouched here.
  if (index != 0) {
    return S_FALSE;
  }
  // The last step that can fail; past it the allocated type always reaches the caller together
  // with the capabilities.
  const HRESULT hr = GetFormat(mt);
  if (FAILED(hr)) {
    return hr;
  }
  const VideoFormat format = channel_.format();
  const SIZE size{format.width, format.height};
  // Zeroed first, so the stretch and shrink fields left unset below go out as 0. Minimum and
  // maximum are equal throughout because one size and one rate are on offer.
  VIDEO_STREAM_CONFIG_CAPS c{};
  c.guid = FORMAT_VideoInfo;
  c.VideoStandard = 0;
  c.InputSize = size;
  c.MinCroppingSize = size;
  c.MaxCroppingSize = size;
  c.CropGranularityX = 1;
  c.CropGranularityY = 1;
  c.CropAlignX = 1;
  c.CropAlignY = 1;
  c.MinOutputSize = size;
  c.MaxOutputSize = size;
  c.OutputGranularityX = 1;
  c.OutputGranularityY = 1;
  c.MinFrameInterval = format.averageTimePerFrame();
  c.MaxFrameInterval = format.averageTimePerFrame();
  c.MinBitsPerSecond = static_cast<LONG>(format.bitRate());
  c.MaxBitsPerSecond = static_cast<LONG>(format.bitRate());
  // Copied bytewise because caps is a plain byte buffer with no promised alignment.
  std::memcpy(caps, &c, sizeof c);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Pin

TessavoStream::TessavoStream(Tessavo& filter)
    : SourceStream(filter, L"Velko Stream"), tessavo_(filter), feed_(filter.channel()) {}

// Applications look for the format and category interfaces on the pin itself. Each cast selects
// the matching base, since this class has several bases derived from IUnknown.
HRESULT TessavoStream::pinQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IKsPropertySet) {
    return com::getInterface(static_cast<IKsPropertySet*>(this), ppv);
  }
  if (riid == IID_IAMStreamConfig) {
    return com::getInterface(static_cast<IAMStreamConfig*>(this), ppv);
  }
  return SourceStream::pinQueryInterface(riid, ppv);
}

HRESULT TessavoStream::GetMediaType(AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) {
    return E_POINTER;
  }
  if (!tessavo_.channel().isValid()) {
    return E_FAIL;
  }
  return buildMediaType(tessavo_.channel().format(), *mt);
}

HRESULT TessavoStream::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (allocator == nullptr || request == nullptr) {
    return E_POINTER;
  }
  // The lock is recursive, so a caller that already holds it on this thread does not deadlock.
  std::lock_guard guard(filter_.stateLock());
  request->cBuffers = 1;
  request->cbBuffer = static_cast<long>(tessavo_.channel().format().imageSize());
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) {
    return hr;
  }
  // An allocator may succeed and still grant less than asked. At 1280x720 a frame needs 1280 * 3 *
  // 720 = 2,764,800 bytes, and anything smaller fails the connection here.
  return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

HRESULT TessavoStream::OnThreadCreate() {
  feed_.onThreadCreate();
  return S_OK;
}

HRESULT TessavoStream::FillBuffer(IMediaSample* sample) {
  if (sample == nullptr) {
    return E_POINTER;
  }
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || data == nullptr) {
    return E_POINTER;
  }
  const long size = sample->GetSize();
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  // A negative size becomes 0, as the cast would otherwise turn it into a huge length. start and
  // stop are filled in by the feed and stamped on the sample below.
  feed_.fill(data, size > 0 ? static_cast<std::size_t>(size) : 0, start, stop);
  sample->SetTime(&start, &stop);
  sample->SetActualDataLength(size);
  // Frames are uncompressed and do not depend on one another, so each is a valid starting point.
  sample->SetSyncPoint(TRUE);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TessavoStream::Notify(IBaseFilter*, Quality quality) {
  feed_.notify(quality.Proportion, quality.Late);
  return S_OK;
}

// The category is read-only, in line with QuerySupported, which reports get support alone.
HRESULT STDMETHODCALLTYPE TessavoStream::Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) {
  return E_NOTIMPL;
}

// Supports the usual two-step query: with data null only the size, 16, is returned; with a buffer
// the category is written. A buffer of 8 bytes gives E_UNEXPECTED, though *returned already holds
// 16.
HRESULT STDMETHODCALLTYPE TessavoStream::Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data,
                                             DWORD dataSize, DWORD* returned) {
  if (set != AMPROPSETID_Pin) {
    return E_PROP_SET_UNSUPPORTED;
  }
  if (id != AMPROPERTY_PIN_CATEGORY) {
    return E_PROP_ID_UNSUPPORTED;
  }
  if (data == nullptr && returned == nullptr) {
    return E_POINTER;
  }
  if (returned != nullptr) {
    *returned = sizeof(GUID);
  }
  if (data == nullptr) {
    return S_OK;
  }
  if (dataSize < sizeof(GUID)) {
    return E_UNEXPECTED;
  }
  *static_cast<GUID*>(data) = PIN_CATEGORY_CAPTURE;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TessavoStream::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
  if (set != AMPROPSETID_Pin) {
    return E_PROP_SET_UNSUPPORTED;
  }
  if (id != AMPROPERTY_PIN_CATEGORY) {
    return E_PROP_ID_UNSUPPORTED;
  }
  if (support != nullptr) {
    *support = KSPROPERTY_SUPPORT_GET;
  }
  return S_OK;
}

} // namespace velko
