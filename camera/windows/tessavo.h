// The "Velko" camera: a live DirectShow source whose one output pin plays the frames a sender writes
// into the frame channel.
#pragma once

#include <memory>

#include "com_base.h"
#include "source_feed.h"

namespace velko {

// {CCA5965A-2F43-4865-BC87-6FBD2DDF4BBF}
inline constexpr CLSID CLSID_TESSAVO = {
    0xcca5965a, 0x2f43, 0x4865, {0xbc, 0x87, 0x6f, 0xbd, 0x2d, 0xdf, 0x4b, 0xbf}};

// The one media type, newly built; E_OUTOFMEMORY when its format block cannot be allocated.
HRESULT buildMediaType(const VideoFormat& format, AM_MEDIA_TYPE& mt);

// Declared ahead because Tessavo holds a pointer to it. Destroying that pointer needs the full
// type, which is why ~Tessavo is defined in the source file.
class TessavoStream;

// Owns both the channel and the pin, and holds the format logic that the pin forwards to.
class Tessavo final : public com::SourceFilter, public IAMStreamConfig {
public:
  // Matches CreateFunction, so the class factory can call it. The result carries one reference; on
  // null, *hr is E_OUTOFMEMORY.
  static com::INonDelegatingUnknown* createInstance(IUnknown* outer, HRESULT* hr);
  ~Tessavo() override;

  // IAMStreamConfig brings IUnknown slots of its own; the macro overrides them together with the
  // base filter's, so every interface counts on the same outer unknown.
  VELKO_DELEGATING_UNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* count, int* size) override;
  HRESULT STDMETHODCALLTYPE GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

  FilterChannel& channel() { return channel_; }

private:
  // Private so that objects come from createInstance, which also makes the pin; a bare constructor
  // call would leave pin_ null.
  explicit Tessavo(IUnknown* outer);

  // Must stay declared before stream_: members are destroyed in reverse order, and the pin's feed
  // is built on this channel.
  FilterChannel channel_;
  std::unique_ptr<TessavoStream> stream_;
};

class TessavoStream final : public com::SourceStream, public IKsPropertySet, public IAMStreamConfig {
public:
  explicit TessavoStream(Tessavo& filter);

  // IKsPropertySet and IAMStreamConfig each add unimplemented IUnknown slots that SourceStream's
  // versions do not fill. These three forwards fill them all; without them the class would be
  // abstract.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return SourceStream::QueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return SourceStream::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return SourceStream::Release(); }

  // IQualityControl
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality quality) override;
  // IKsPropertySet
  HRESULT STDMETHODCALLTYPE Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data,
                                DWORD dataSize) override;
  HRESULT STDMETHODCALLTYPE Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data,
                                DWORD dataSize, DWORD* returned) override;
  HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID set, DWORD id, DWORD* support) override;
  // IAMStreamConfig, answered by the filter
  HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* mt) override { return tessavo_.SetFormat(mt); }
  // The returned blocks pass straight through from the filter, so the caller frees them just as if
  // it had asked the filter.
  HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** mt) override { return tessavo_.GetFormat(mt); }
  HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* count, int* size) override {
    return tessavo_.GetNumberOfCapabilities(count, size);
  }
  HRESULT STDMETHODCALLTYPE GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override {
    return tessavo_.GetStreamCaps(index, mt, caps);
  }

protected:
  HRESULT pinQueryInterface(REFIID riid, void** ppv) override;
  HRESULT GetMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT OnThreadCreate() override;

private:
  // The same object as filter_, kept under its derived type to reach channel() and the format
  // calls. The filter owns this pin, so the reference stays valid for the pin's life.
  Tessavo& tessavo_;
  // Shared by the streaming calls, which fill samples from it, and by Notify, which hands it the
  // downstream quality reports.
  StreamFeed feed_;
};

} // namespace velko
