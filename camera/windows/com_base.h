// The small COM and DirectShow foundation the filter stands on: an aggregatable unknown with the
// module's object accounting, a class factory, media-type helpers, a filter with one output pin,
// and an output pin that negotiates an allocator and runs a streaming thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <dshow.h>
#include <windows.h>

namespace velko::com {

// Objects and server locks alive in this module; the library may be unloaded when both are 0.
extern std::atomic<long> objectCount;
extern std::atomic<long> lockCount;

// The inner unknown of an aggregatable object: same slots as IUnknown, different names, so that
// the object can answer its outer unknown's questions for itself.
struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

class UnknownBase : public INonDelegatingUnknown {
public:
  explicit UnknownBase(IUnknown* outer);
  virtual ~UnknownBase();
  UnknownBase(const UnknownBase&) = delete;
  UnknownBase& operator=(const UnknownBase&) = delete;

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
  ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

  IUnknown* outer() const { return outer_; }
  IUnknown* inner() { return reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)); }

private:
  IUnknown* outer_;
  std::atomic<long> refs_{0};
};

// Hands out `p` with a reference added.
template <typename I> HRESULT getInterface(I* p, void** ppv) {
  *ppv = p;
  p->AddRef();
  return S_OK;
}

#define VELKO_DELEGATING_UNKNOWN                                                                             \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {                               \
    return outer()->QueryInterface(riid, ppv);                                                               \
  }                                                                                                          \
  ULONG STDMETHODCALLTYPE AddRef() override {                                                                \
    return outer()->AddRef();                                                                                \
  }                                                                                                          \
  ULONG STDMETHODCALLTYPE Release() override {                                                               \
    return outer()->Release();                                                                               \
  }

// Creates one class's objects; the function receives the outer unknown (or null) and returns the
// new object's inner unknown with one reference, or null.
using CreateFunction = INonDelegatingUnknown* (*)(IUnknown* outer, HRESULT* hr);

class ClassFactory final : public IClassFactory {
public:
  explicit ClassFactory(CreateFunction create);
  ~ClassFactory();
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
  CreateFunction create_;
  std::atomic<long> refs_{1};
};

// Media types: the format block and the unknown belong to the structure.
void freeMediaType(AM_MEDIA_TYPE& mt);
HRESULT copyMediaType(AM_MEDIA_TYPE& target, const AM_MEDIA_TYPE& source);
AM_MEDIA_TYPE* createMediaType(const AM_MEDIA_TYPE& source); // task memory, null when out of memory
void deleteMediaType(AM_MEDIA_TYPE* mt);
bool sameMediaType(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b);

class SourceStream;

// A source filter with one output pin.
class SourceFilter : public UnknownBase, public IBaseFilter {
public:
  SourceFilter(IUnknown* outer, const CLSID& clsid);
  ~SourceFilter() override;

  VELKO_DELEGATING_UNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IPersist
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;
  // IMediaFilter
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE Pause() override;
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override;
  HRESULT STDMETHODCALLTYPE GetState(DWORD timeout, FILTER_STATE* state) override;
  HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override;
  HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override;
  // IBaseFilter
  HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override;
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) override;
  HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override;
  HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
  HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* info) override;

  std::recursive_mutex& stateLock() { return stateLock_; }
  FILTER_STATE state() const { return state_; }

protected:
  // The pin, set by the derived filter once it has made it.
  SourceStream* pin_ = nullptr;

private:
  CLSID clsid_;
  std::recursive_mutex stateLock_;
  FILTER_STATE state_ = State_Stopped;
  IFilterGraph* graph_ = nullptr; // not referenced: the graph owns the filter
  std::wstring name_;
  IReferenceClock* clock_ = nullptr;
};

// The output pin of a source: one media type, an allocator from downstream or a memory allocator of
// its own, and a thread that fills and delivers samples while the filter is active.
class SourceStream : public IPin, public IQualityControl {
public:
  SourceStream(SourceFilter& filter, const wchar_t* name);
  virtual ~SourceStream();
  SourceStream(const SourceStream&) = delete;
  SourceStream& operator=(const SourceStream&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IPin
  HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE Disconnect() override;
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override;
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override;
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* direction) override;
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) override;
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) override;
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** pins, ULONG* count) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  HRESULT STDMETHODCALLTYPE BeginFlush() override;
  HRESULT STDMETHODCALLTYPE EndFlush() override;
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  // IQualityControl
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality quality) override;
  HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* sink) override;

  const std::wstring& name() const { return name_; }
  bool isConnected() const { return connected_ != nullptr; }
  // The filter leaves or enters the stopped state.
  HRESULT active();
  HRESULT inactive();

protected:
  virtual HRESULT pinQueryInterface(REFIID riid, void** ppv);
  // The one type this pin offers (position 0).
  virtual HRESULT GetMediaType(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt);
  virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;
  virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
  virtual HRESULT OnThreadCreate() { return S_OK; }

  SourceFilter& filter_;

private:
  HRESULT tryConnection(IPin* receivePin, const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE* partial);
  HRESULT decideAllocator();
  void releaseConnection();
  void stream();

  std::wstring name_;
  IPin* connected_ = nullptr;
  IMemInputPin* input_ = nullptr;
  IMemAllocator* allocator_ = nullptr;
  AM_MEDIA_TYPE mt_{};
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

} // namespace velko::com
