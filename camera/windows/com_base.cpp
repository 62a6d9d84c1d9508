/*
 * Provides the COM and DirectShow groundwork for a push source filter with one output pin. The
 * class factory creates the object; Connect on the pin then agrees on a media type and an
 * allocator with the receiver; Pause starts a thread that gets a buffer, fills it and delivers it,
 * and Stop ends that thread. Filter and pin share the filter's state lock and reference count. The
 * connection fields change only while no streaming thread runs, which is why that thread reads
 * them without the lock.
 */
#include "com_base.h"

#include <cstring>
#include <new>
#include <vector>

namespace velko::com {

// UnknownBase and ClassFactory objects raise objectCount while they live; LockServer moves
// lockCount.
std::atomic<long> objectCount{0};
std::atomic<long> lockCount{0};

// ---------------------------------------------------------------------------------------------------
// Unknown and class factory

UnknownBase::UnknownBase(IUnknown* outer) : outer_(outer != nullptr ? outer : inner()) {
  ++objectCount;
}

UnknownBase::~UnknownBase() {
  --objectCount;
}

HRESULT STDMETHODCALLTYPE UnknownBase::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) {
    return E_POINTER;
  }
  // IUnknown is answered with the inner object and counted on this object itself, so that an
  // aggregating outer object can own it without going through its own count.
  if (riid == IID_IUnknown) {
    *ppv = inner();
    NonDelegatingAddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE UnknownBase::NonDelegatingAddRef() {
  return static_cast<ULONG>(++refs_);
}

ULONG STDMETHODCALLTYPE UnknownBase::NonDelegatingRelease() {
  // The count is kept in a local because the object may be gone by the return.
  const long left = --refs_;
  if (left == 0) {
    // Guard against the destructor's own AddRef/Release pairs.
    refs_ = 1;
    // With refs_ at 1, an AddRef/Release pair in a destructor moves it to 2 and back to 1, so it
    // can't reach 0 and delete a second time.
    delete this;
  }
  return static_cast<ULONG>(left);
}

ClassFactory::ClassFactory(CreateFunction create) : create_(create) {
  ++objectCount;
}

ClassFactory::~ClassFactory() {
  --objectCount;
}

HRESULT STDMETHODCALLTYPE ClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) {
    return E_POINTER;
  }
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    return getInterface(static_cast<IClassFactory*>(this), ppv);
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ClassFactory::AddRef() {
  return static_cast<ULONG>(++refs_);
}

ULONG STDMETHODCALLTYPE ClassFactory::Release() {
  const long left = --refs_;
  if (left == 0) {
    delete this;
  }
  return static_cast<ULONG>(left);
}

HRESULT STDMETHODCALLTYPE ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (ppv == nullptr) {
    return E_POINTER;
  }
  *ppv = nullptr;
  // An aggregating outer object must ask for the inner unknown.
  if (outer != nullptr && riid != IID_IUnknown) {
    return E_NOINTERFACE;
  }
  HRESULT hr = S_OK;
  // The object comes back with one reference, which this method owns and has to give up on every
  // path below.
  INonDelegatingUnknown* object = create_(outer, &hr);
  if (object == nullptr) {
    // A null object with a success code is reported as lack of memory, so the caller never sees
    // success without an object.
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    object->NonDelegatingRelease();
    return hr;
  }
  hr = object->NonDelegatingQueryInterface(riid, ppv);
  // After a successful query the caller's reference remains and the count goes from 2 to 1; after
  // a failed one this drops the last reference and destroys the object.
  object->NonDelegatingRelease();
  return hr;
}

HRESULT STDMETHODCALLTYPE ClassFactory::LockServer(BOOL lock) {
  // Calls have to come in pairs, since each one moves the count by one.
  if (lock) {
    ++lockCount;
  } else {
    --lockCount;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Media types

void freeMediaType(AM_MEDIA_TYPE& mt) {
  // cbFormat decides whether there is a block to free. The fields are cleared afterwards, so a
  // second call on the same type does nothing.
  if (mt.cbFormat != 0) {
    ::CoTaskMemFree(mt.pbFormat);
  }
  mt.cbFormat = 0;
  mt.pbFormat = nullptr;
  if (mt.pUnk != nullptr) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

HRESULT copyMediaType(AM_MEDIA_TYPE& target, const AM_MEDIA_TYPE& source) {
  // The plain copy takes over the scalar fields; the format block and pUnk are then given their
  // own ownership. Whatever target held before is overwritten without being freed, so it must be
  // empty on entry.
  target = source;
  if (source.cbFormat != 0) {
    target.pbFormat = static_cast<BYTE*>(::CoTaskMemAlloc(source.cbFormat));
    if (target.pbFormat == nullptr) {
      // Target still carries the source's size and pUnk here. Clearing both keeps a later
      // freeMediaType from releasing a reference that was never taken.
      target.cbFormat = 0;
      target.pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(target.pbFormat, source.pbFormat, source.cbFormat);
  } else {
    target.pbFormat = nullptr;
  }
  if (target.pUnk != nullptr) {
    target.pUnk->AddRef();
  }
  return S_OK;
}

AM_MEDIA_TYPE* createMediaType(const AM_MEDIA_TYPE& source) {
  // Structure and format block both come from the COM task allocator, so that a caller on the
  // other side of the interface can free them.
  auto* mt = static_cast<AM_MEDIA_TYPE*>(::CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (mt == nullptr) {
    return nullptr;
  }
  if (FAILED(copyMediaType(*mt, source))) {
    ::CoTaskMemFree(mt);
    return nullptr;
  }
  return mt;
}

void deleteMediaType(AM_MEDIA_TYPE* mt) {
  if (mt != nullptr) {
    freeMediaType(*mt);
    ::CoTaskMemFree(mt);
  }
}

bool sameMediaType(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
  // Sample size, flags and pUnk are left out of the comparison, while the format block has to
  // agree byte for byte.
  return a.majortype == b.majortype && a.subtype == b.subtype && a.formattype == b.formattype &&
         a.cbFormat == b.cbFormat &&
         (a.cbFormat == 0 || std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0);
}

namespace {

bool matchesPartial(const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE& partial) {
  // GUID_NULL in the partial type stands for any value.
  if (partial.majortype != GUID_NULL && partial.majortype != mt.majortype) {
    return false;
  }
  if (partial.subtype != GUID_NULL && partial.subtype != mt.subtype) {
    return false;
  }
  if (partial.formattype != GUID_NULL) {
    // A partial type with a format block has to equal mt as a whole; without a block, the same
    // format type is enough.
    return sameMediaType(mt, partial) || (partial.cbFormat == 0 && partial.formattype == mt.formattype);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Enumerators

class EnumPins final : public IEnumPins {
public:
  EnumPins(std::vector<IPin*> pins, ULONG position) : pins_(std::move(pins)), position_(position) {
    // The enumerator holds its own reference on each pin, so the list stays usable after the
    // caller lets go; the destructor gives them back.
    for (IPin* p : pins_) {
      p->AddRef();
    }
  }
  ~EnumPins() {
    for (IPin* p : pins_) {
      p->Release();
    }
  }
  EnumPins(const EnumPins&) = delete;
  EnumPins& operator=(const EnumPins&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) {
      return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IEnumPins) {
      return getInterface(static_cast<IEnumPins*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const long left = --refs_;
    if (left == 0) {
      delete this;
    }
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) override {
    if (pins == nullptr || (count > 1 && fetched == nullptr)) {
      return E_POINTER;
    }
    // With one pin in the list, a request for three stores one pin, sets fetched to 1 and returns
    // S_FALSE. Each pin handed out carries a reference that the caller has to release.
    ULONG n = 0;
    while (n < count && position_ < pins_.size()) {
      pins[n] = pins_[position_++];
      pins[n]->AddRef();
      ++n;
    }
    if (fetched != nullptr) {
      *fetched = n;
    }
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    position_ += count;
    if (position_ > pins_.size()) {
      position_ = static_cast<ULONG>(pins_.size());
      return S_FALSE;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumPins** clone) override {
    if (clone == nullptr) {
      return E_POINTER;
    }
    *clone = new (std::nothrow) EnumPins(pins_, position_);
    return *clone != nullptr ? S_OK : E_OUTOFMEMORY;
  }

private:
  std::vector<IPin*> pins_;
  ULONG position_;
  // The creator owns this first reference, so a new enumerator is handed out without a further
  // AddRef.
  std::atomic<long> refs_{1};
};

class EnumMediaTypes final : public IEnumMediaTypes {
public:
  EnumMediaTypes() = default;
  ~EnumMediaTypes() {
    // The list owns the format blocks of its entries, which add took over without copying.
    for (auto& mt : types_) {
      freeMediaType(mt);
    }
  }
  EnumMediaTypes(const EnumMediaTypes&) = delete;
  EnumMediaTypes& operator=(const EnumMediaTypes&) = delete;

  // Takes the type's format block.
  void add(const AM_MEDIA_TYPE& mt) { types_.push_back(mt); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) {
      return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
      return getInterface(static_cast<IEnumMediaTypes*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const long left = --refs_;
    if (left == 0) {
      delete this;
    }
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
    if (types == nullptr || (count > 1 && fetched == nullptr)) {
      return E_POINTER;
    }
    ULONG n = 0;
    while (n < count && position_ < types_.size()) {
      // The caller gets a deep copy to delete. position_ moves only after a successful copy, so a
      // type that failed for lack of memory is offered again by the next call.
      types[n] = createMediaType(types_[position_]);
      if (types[n] == nullptr) {
        break;
      }
      ++position_;
      ++n;
    }
    if (fetched != nullptr) {
      *fetched = n;
    }
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    position_ += count;
    if (position_ > types_.size()) {
      position_ = static_cast<ULONG>(types_.size());
      return S_FALSE;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** clone) override {
    if (clone == nullptr) {
      return E_POINTER;
    }
    auto* copy = new (std::nothrow) EnumMediaTypes();
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    for (const auto& mt : types_) {
      AM_MEDIA_TYPE c{};
      if (SUCCEEDED(copyMediaType(c, mt))) {
        copy->add(c);
      }
    }
    copy->position_ = position_;
    *clone = copy;
    return S_OK;
  }

private:
  std::vector<AM_MEDIA_TYPE> types_;
  ULONG position_ = 0;
  std::atomic<long> refs_{1};
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Filter

SourceFilter::SourceFilter(IUnknown* outer, const CLSID& clsid) : UnknownBase(outer), clsid_(clsid) {}

SourceFilter::~SourceFilter() {
  if (clock_ != nullptr) {
    clock_->Release();
  }
}

HRESULT STDMETHODCALLTYPE SourceFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) {
    return E_POINTER;
  }
  // The three interfaces form one inheritance chain, so a single IBaseFilter pointer serves them
  // all.
  if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist) {
    return getInterface(static_cast<IBaseFilter*>(this), ppv);
  }
  return UnknownBase::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT STDMETHODCALLTYPE SourceFilter::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) {
    return E_POINTER;
  }
  *clsid = clsid_;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceFilter::Stop() {
  std::lock_guard guard(stateLock_);
  HRESULT hr = S_OK;
  if (state_ != State_Stopped && pin_ != nullptr) {
    // Joins the streaming thread while stateLock_ is held, so code on that thread must not wait
    // for this lock.
    hr = pin_->inactive();
  }
  // The filter counts as stopped whatever inactive returned.
  state_ = State_Stopped;
  return hr;
}

HRESULT STDMETHODCALLTYPE SourceFilter::Pause() {
  std::lock_guard guard(stateLock_);
  // Only the step from stopped starts the thread; going from running to paused leaves it
  // streaming. If the start fails, the state remains stopped.
  if (state_ == State_Stopped && pin_ != nullptr) {
    const HRESULT hr = pin_->active();
    if (FAILED(hr)) {
      return hr;
    }
  }
  state_ = State_Paused;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceFilter::Run(REFERENCE_TIME) {
  std::lock_guard guard(stateLock_);
  if (state_ == State_Stopped) {
    // Pause takes stateLock_ again on the same thread, so the lock has to be recursive. Going
    // through Pause keeps the start of the thread in one place.
    const HRESULT hr = Pause();
    if (FAILED(hr)) {
      return hr;
    }
  }
  state_ = State_Running;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceFilter::GetState(DWORD, FILTER_STATE* state) {
  if (state == nullptr) {
    return E_POINTER;
  }
  *state = state_;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceFilter::SetSyncSource(IReferenceClock* clock) {
  std::lock_guard guard(stateLock_);
  // The new clock is referenced before the old one is released, so setting the same clock twice
  // can't drop its last reference in between.
  if (clock != nullptr) {
    clock->AddRef();
  }
  if (clock_ != nullptr) {
    clock_->Release();
  }
  clock_ = clock;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceFilter::GetSyncSource(IReferenceClock** clock) {
  if (clock == nullptr) {
    return E_POINTER;
  }
  std::lock_guard guard(stateLock_);
  *clock = clock_;
  // Having no clock is a valid answer: the caller gets null and S_OK.
  if (clock_ != nullptr) {
    clock_->AddRef();
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceFilter::EnumPins(IEnumPins** pins) {
  if (pins == nullptr) {
    return E_POINTER;
  }
  // Without a pin the enumerator is simply empty. The com:: below is needed because inside this
  // class the plain name EnumPins means this method.
  std::vector<IPin*> list;
  if (pin_ != nullptr) {
    list.push_back(pin_);
  }
  *pins = new (std::nothrow) com::EnumPins(list, 0);
  return *pins != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE SourceFilter::FindPin(LPCWSTR id, IPin** pin) {
  if (id == nullptr || pin == nullptr) {
    return E_POINTER;
  }
  // The pin's name doubles as its identifier, matching what QueryId returns.
  if (pin_ != nullptr && pin_->name() == id) {
    return getInterface(static_cast<IPin*>(pin_), reinterpret_cast<void**>(pin));
  }
  *pin = nullptr;
  return VFW_E_NOT_FOUND;
}

HRESULT STDMETHODCALLTYPE SourceFilter::QueryFilterInfo(FILTER_INFO* info) {
  if (info == nullptr) {
    return E_POINTER;
  }
  std::lock_guard guard(stateLock_);
  // A name that is too long is cut to leave room for the terminating zero.
  const std::size_t n = std::min<std::size_t>(name_.size(), MAX_FILTER_NAME - 1);
  std::memcpy(info->achName, name_.data(), n * sizeof(wchar_t));
  info->achName[n] = L'\0';
  info->pGraph = graph_;
  // The caller receives its own reference on the graph and has to release it.
  if (graph_ != nullptr) {
    graph_->AddRef();
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
  std::lock_guard guard(stateLock_);
  // The graph is stored without AddRef: it holds references on its filters, so a reference back
  // would form a cycle that keeps both alive. A null graph means the filter is leaving.
  graph_ = graph;
  name_ = name != nullptr ? name : L"";
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceFilter::QueryVendorInfo(LPWSTR* info) {
  if (info == nullptr) {
    return E_POINTER;
  }
  *info = nullptr;
  return E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------------------
// Output pin

SourceStream::SourceStream(SourceFilter& filter, const wchar_t* name) : filter_(filter), name_(name) {}

SourceStream::~SourceStream() {
  // The thread uses allocator_ and input_ until it ends, so the connection is released only after
  // the join.
  stop_ = true;
  if (allocator_ != nullptr) {
    allocator_->Decommit();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  releaseConnection();
}

HRESULT STDMETHODCALLTYPE SourceStream::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) {
    return E_POINTER;
  }
  return pinQueryInterface(riid, ppv);
}

HRESULT SourceStream::pinQueryInterface(REFIID riid, void** ppv) {
  // IUnknown is answered through the IPin base, so that each query for it yields the same pointer;
  // the pin has a second COM base, and casting through either at random would break identity
  // checks.
  if (riid == IID_IPin || riid == IID_IUnknown) {
    return getInterface(static_cast<IPin*>(this), ppv);
  }
  // This base has its own table of methods, so the cast can't be shared with IPin.
  if (riid == IID_IQualityControl) {
    return getInterface(static_cast<IQualityControl*>(this), ppv);
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// A pin lives as long as its filter.
ULONG STDMETHODCALLTYPE SourceStream::AddRef() {
  return filter_.AddRef();
}
ULONG STDMETHODCALLTYPE SourceStream::Release() {
  return filter_.Release();
}

HRESULT SourceStream::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) {
    return E_POINTER;
  }
  // Builds our type afresh for each check and frees its format block again before returning.
  AM_MEDIA_TYPE ours{};
  const HRESULT hr = GetMediaType(&ours);
  if (FAILED(hr)) {
    return hr;
  }
  const bool same = sameMediaType(ours, *mt);
  freeMediaType(ours);
  // S_FALSE is a success code, so callers have to compare with S_OK instead of using SUCCEEDED.
  return same ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE SourceStream::Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) {
  if (receivePin == nullptr) {
    return E_POINTER;
  }
  std::lock_guard guard(filter_.stateLock());
  if (connected_ != nullptr) {
    return VFW_E_ALREADY_CONNECTED;
  }
  if (filter_.state() != State_Stopped) {
    return VFW_E_NOT_STOPPED;
  }
  // This is the result if our own type can't be had. Otherwise the failure of the attempt with our
  // type is reported, and failures with the receiver's types don't replace it.
  HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
  AM_MEDIA_TYPE ours{};
  if (SUCCEEDED(GetMediaType(&ours))) {
    last = tryConnection(receivePin, ours, mt);
    freeMediaType(ours);
    if (SUCCEEDED(last)) {
      return S_OK;
    }
  }
  // The receiver's list comes second. CheckMediaType lets through only types with our GUIDs and
  // format bytes, so what can differ here are fields such as the sample size.
  IEnumMediaTypes* types = nullptr;
  if (SUCCEEDED(receivePin->EnumMediaTypes(&types)) && types != nullptr) {
    AM_MEDIA_TYPE* theirs = nullptr;
    ULONG fetched = 0;
    while (types->Next(1, &theirs, &fetched) == S_OK && fetched == 1) {
      const HRESULT hr = tryConnection(receivePin, *theirs, mt);
      // Next gave us this copy, and tryConnection made its own, so it can go whatever the outcome.
      deleteMediaType(theirs);
      if (SUCCEEDED(hr)) {
        types->Release();
        return S_OK;
      }
    }
    types->Release();
  }
  return last;
}

HRESULT SourceStream::tryConnection(IPin* receivePin, const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE* partial) {
  if ((partial != nullptr && !matchesPartial(mt, *partial)) || CheckMediaType(&mt) != S_OK) {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Peer and type are stored before the receiver is called, so that it already gets proper answers
  // if it asks this pin about the connection from within ReceiveConnection.
  connected_ = receivePin;
  connected_->AddRef();
  HRESULT hr = copyMediaType(mt_, mt);
  if (SUCCEEDED(hr)) {
    hr = receivePin->ReceiveConnection(static_cast<IPin*>(this), &mt);
    if (SUCCEEDED(hr)) {
      hr = decideAllocator();
      if (SUCCEEDED(hr)) {
        return S_OK;
      }
      // The receiver has already accepted and regards itself as connected, so it must be told when
      // the allocator step fails.
      receivePin->Disconnect();
    }
  }
  // Undoes whatever part was built, including an input_ or mt_ set by a step that came before the
  // failure.
  releaseConnection();
  return hr;
}

HRESULT SourceStream::decideAllocator() {
  HRESULT hr = connected_->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input_));
  if (FAILED(hr)) {
    // Cleared so that releaseConnection doesn't release a pointer that was never obtained.
    input_ = nullptr;
    return VFW_E_NO_TRANSPORT;
  }
  ALLOCATOR_PROPERTIES request{};
  // The result may be ignored: a receiver that has no requirements leaves the request at zeros.
  input_->GetAllocatorRequirements(&request);
  // A downstream pin without alignment wishes gets byte alignment.
  if (request.cbAlign == 0) {
    request.cbAlign = 1;
  }
  IMemAllocator* allocator = nullptr;
  if (SUCCEEDED(input_->GetAllocator(&allocator)) && allocator != nullptr) {
    // Each attempt works on a fresh copy, since DecideBufferSize gets a pointer and may change the
    // values.
    ALLOCATOR_PROPERTIES asked = request;
    hr = DecideBufferSize(allocator, &asked);
    if (SUCCEEDED(hr)) {
      // FALSE tells the receiver that the samples aren't read-only.
      hr = input_->NotifyAllocator(allocator, FALSE);
      if (SUCCEEDED(hr)) {
        // The reference from GetAllocator passes to allocator_ and is given back in
        // releaseConnection.
        allocator_ = allocator;
        return S_OK;
      }
    }
    allocator->Release();
    allocator = nullptr;
  }
  // The receiver offered no allocator or its own didn't work out, so the standard memory allocator
  // is tried.
  hr = ::CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                          reinterpret_cast<void**>(&allocator));
  if (FAILED(hr)) {
    // input_ stays set here; tryConnection releases it on failure.
    return hr;
  }
  ALLOCATOR_PROPERTIES asked = request;
  hr = DecideBufferSize(allocator, &asked);
  if (SUCCEEDED(hr)) {
    hr = input_->NotifyAllocator(allocator, FALSE);
    if (SUCCEEDED(hr)) {
      allocator_ = allocator;
      return S_OK;
    }
  }
  allocator->Release();
  return hr;
}

void SourceStream::releaseConnection() {
  // Each pointer is tested and then cleared, so this works on a half-built connection and may run
  // twice.
  if (allocator_ != nullptr) {
    allocator_->Release();
    allocator_ = nullptr;
  }
  if (input_ != nullptr) {
    input_->Release();
    input_ = nullptr;
  }
  if (connected_ != nullptr) {
    connected_->Release();
    connected_ = nullptr;
  }
  freeMediaType(mt_);
  mt_ = AM_MEDIA_TYPE{};
}

HRESULT STDMETHODCALLTYPE SourceStream::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) {
  // An output pin starts connections through Connect and doesn't receive them.
  return E_UNEXPECTED;
}

HRESULT STDMETHODCALLTYPE SourceStream::Disconnect() {
  std::lock_guard guard(filter_.stateLock());
  // A stopped filter has joined its streaming thread, so nothing uses the connection while it is
  // taken apart.
  if (filter_.state() != State_Stopped) {
    return VFW_E_NOT_STOPPED;
  }
  if (connected_ == nullptr) {
    return S_FALSE;
  }
  if (allocator_ != nullptr) {
    allocator_->Decommit();
  }
  releaseConnection();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceStream::ConnectedTo(IPin** pin) {
  if (pin == nullptr) {
    return E_POINTER;
  }
  std::lock_guard guard(filter_.stateLock());
  *pin = connected_;
  // The caller's pointer is already null in this case, so it never keeps an old value.
  if (connected_ == nullptr) {
    return VFW_E_NOT_CONNECTED;
  }
  connected_->AddRef();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceStream::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) {
    return E_POINTER;
  }
  std::lock_guard guard(filter_.stateLock());
  if (connected_ == nullptr) {
    *mt = AM_MEDIA_TYPE{};
    return VFW_E_NOT_CONNECTED;
  }
  // The caller gets a deep copy and has to free its format block.
  return copyMediaType(*mt, mt_);
}

HRESULT STDMETHODCALLTYPE SourceStream::QueryPinInfo(PIN_INFO* info) {
  if (info == nullptr) {
    return E_POINTER;
  }
  // The info carries a counted filter pointer, which the caller has to release.
  info->pFilter = &filter_;
  filter_.AddRef();
  const std::size_t n = std::min<std::size_t>(name_.size(), MAX_PIN_NAME - 1);
  std::memcpy(info->achName, name_.data(), n * sizeof(wchar_t));
  info->achName[n] = L'\0';
  info->dir = PINDIR_OUTPUT;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceStream::QueryDirection(PIN_DIRECTION* direction) {
  if (direction == nullptr) {
    return E_POINTER;
  }
  *direction = PINDIR_OUTPUT;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceStream::QueryId(LPWSTR* id) {
  if (id == nullptr) {
    return E_POINTER;
  }
  // One extra character for the terminating zero: a three-letter name takes 4 characters, 8 bytes
  // on Windows. The caller frees the string with the COM task allocator.
  const std::size_t bytes = (name_.size() + 1) * sizeof(wchar_t);
  *id = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
  if (*id == nullptr) {
    return E_OUTOFMEMORY;
  }
  std::memcpy(*id, name_.c_str(), bytes);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceStream::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) {
    return E_POINTER;
  }
  // Failures of the check are also folded into S_FALSE, so the answer is a plain yes or no.
  return CheckMediaType(mt) == S_OK ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE SourceStream::EnumMediaTypes(IEnumMediaTypes** types) {
  if (types == nullptr) {
    return E_POINTER;
  }
  auto* list = new (std::nothrow) com::EnumMediaTypes();
  if (list == nullptr) {
    return E_OUTOFMEMORY;
  }
  AM_MEDIA_TYPE mt{};
  // add takes over the format block, so mt isn't freed here. If our type can't be had, the caller
  // gets an empty list.
  if (GetMediaType(&mt) == S_OK) {
    list->add(mt);
  }
  *types = list;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SourceStream::QueryInternalConnections(IPin**, ULONG*) {
  return E_NOTIMPL;
}
// End of stream and flushes travel downstream and arrive at input pins, so this output pin rejects
// them.
HRESULT STDMETHODCALLTYPE SourceStream::EndOfStream() {
  return E_UNEXPECTED;
}
HRESULT STDMETHODCALLTYPE SourceStream::BeginFlush() {
  return E_UNEXPECTED;
}
HRESULT STDMETHODCALLTYPE SourceStream::EndFlush() {
  return E_UNEXPECTED;
}
HRESULT STDMETHODCALLTYPE SourceStream::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) {
  return S_OK;
}
HRESULT STDMETHODCALLTYPE SourceStream::Notify(IBaseFilter*, Quality) {
  // This level doesn't adapt to quality messages.
  return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE SourceStream::SetSink(IQualityControl*) {
  return S_OK;
}

HRESULT SourceStream::active() {
  // An unconnected pin has nothing to stream, yet reports success so that the filter can still be
  // paused.
  if (connected_ == nullptr || allocator_ == nullptr) {
    return S_OK;
  }
  // Before the commit GetBuffer would fail, and the new thread would end at once.
  HRESULT hr = allocator_->Commit();
  if (FAILED(hr)) {
    return hr;
  }
  // Left true by an earlier inactive; it must be cleared before the thread starts, or the loop
  // would not run.
  stop_ = false;
  try {
    thread_ = std::thread([this] { stream(); });
  } catch (...) {
    // A thread that can't be started throws. The commit is undone, and the exception becomes an
    // error code because it must not cross the COM interface.
    allocator_->Decommit();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT SourceStream::inactive() {
  // The flag comes first, so that the woken thread finds it set and doesn't begin another round.
  stop_ = true;
  // Decommitting wakes a thread waiting for a free buffer.
  if (allocator_ != nullptr) {
    allocator_->Decommit();
  }
  if (thread_.joinable()) {
    // After the join, the connection may be changed or released.
    thread_.join();
  }
  return S_OK;
}

void SourceStream::stream() {
  // COM is set up per thread, so this one needs its own call.
  const HRESULT started = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  OnThreadCreate();
  while (!stop_) {
    IMediaSample* sample = nullptr;
    // This waits for a free buffer and fails once the allocator is decommitted, which is the usual
    // way out when the filter stops.
    if (FAILED(allocator_->GetBuffer(&sample, nullptr, nullptr, 0)) || sample == nullptr) {
      break;
    }
    HRESULT hr = FillBuffer(sample);
    // stop_ is tested again because it may have been set while FillBuffer was working; such a
    // sample is dropped.
    if (hr == S_OK && !stop_) {
      hr = input_->Receive(sample);
    }
    // Released on each path, delivered or not, so that the buffer returns to the allocator.
    sample->Release();
    if (hr != S_OK) {
      // Downstream refused the sample or the fill failed: this run of the stream is over.
      break;
    }
  }
  // S_FALSE, for a thread where COM was already set up, also needs its matching call; a failed
  // start must not have one.
  if (SUCCEEDED(started)) {
    ::CoUninitialize();
  }
}

} // namespace velko::com
