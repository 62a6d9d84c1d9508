// The library's COM side: entry point, class object, unload accounting, and the registration of the
// server and of the filter in the video input category.
#include <string>

#include "com_base.h"
#include "tessavo.h"

namespace {

// Set by DllMain on process attach. registerServer depends on it: with a null handle
// GetModuleFileNameA returns the host executable's path, not this library's.
HMODULE module = nullptr;

// Doubles as the instance name under the category, so RegisterFilter and both UnregisterFilter
// calls must pass the same string to reach the same entry.
constexpr const wchar_t* FRIENDLY_NAME = L"Velko";

// Yields CLSID\{CCA5965A-2F43-4865-BC87-6FBD2DDF4BBF}; the braced part takes 39 characters with
// its terminator, so 64 is enough.
std::wstring classKeyPath() {
  wchar_t clsid[64] = {};
  ::StringFromGUID2(velko::CLSID_TESSAVO, clsid, 64);
  return std::wstring(L"CLSID\\") + clsid;
}

// The byte count includes the terminating null: "Both" is stored as (4 + 1) * 2 = 10 bytes. A null
// name writes the key's default value.
LONG setValue(HKEY key, const wchar_t* name, const std::wstring& value) {
  return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Owns one registry handle and closes it on scope exit, early or not. Copying is barred because
// two owners would close the same handle. out() does not close a handle already held, so use one
// object per open.
class Key {
public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) {
      ::RegCloseKey(key_);
    }
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

private:
  HKEY key_ = nullptr;
};

HRESULT registerServer() {
  char path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameA(module, path, MAX_PATH);
  // A path that does not fit makes the call return the buffer size, 260, rather than 0, so both
  // ends are tested.
  if (length == 0 || length >= MAX_PATH) {
    const DWORD error = length == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    return HRESULT_FROM_WIN32(error);
  }
  wchar_t widePath[MAX_PATH] = {};
  if (::MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, MAX_PATH) == 0) {
    return HRESULT_FROM_WIN32(::GetLastError());
  }
  Key classKey;
  LONG error = ::RegCreateKeyExW(HKEY_CLASSES_ROOT, classKeyPath().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                 classKey.out(), nullptr);
  // From here on a step runs only while error is still ERROR_SUCCESS, so the first failure reaches
  // the return unchanged; ERROR_SUCCESS itself maps to S_OK.
  if (error == ERROR_SUCCESS) {
    error = setValue(classKey.get(), nullptr, FRIENDLY_NAME);
  }
  Key serverKey;
  if (error == ERROR_SUCCESS) {
    error = ::RegCreateKeyExW(classKey.get(), L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr,
                              serverKey.out(), nullptr);
  }
  if (error == ERROR_SUCCESS) {
    error = setValue(serverKey.get(), nullptr, widePath);
  }
  if (error == ERROR_SUCCESS) {
    error = setValue(serverKey.get(), L"ThreadingModel", L"Both");
  }
  return HRESULT_FROM_WIN32(error);
}

// Depth first: a key can only go once its subkeys are gone.
LONG deleteTree(HKEY parent, const wchar_t* name) {
  HKEY key = nullptr;
  LONG error = ::RegOpenKeyExW(parent, name, 0, KEY_READ | KEY_WRITE, &key);
  if (error != ERROR_SUCCESS) {
    return error;
  }
  for (;;) {
    wchar_t child[256];
    DWORD size = 256;
    // Index 0 is asked for each time because deleting a subkey moves the next one into its place.
    // size is reset per round since the call overwrites it with the name's length.
    if (::RegEnumKeyExW(key, 0, child, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    // Without this break a subkey that cannot be deleted would stay at index 0 and the loop would
    // never end.
    if (deleteTree(key, child) != ERROR_SUCCESS) {
      break;
    }
  }
  ::RegCloseKey(key);
  return ::RegDeleteKeyW(parent, name);
}

// The caller owns the returned reference and must have initialised COM. On null, hr holds the
// reason, which the callers return as their own result.
IFilterMapper2* createMapper(HRESULT& hr) {
  IFilterMapper2* mapper = nullptr;
  hr = ::CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          reinterpret_cast<void**>(&mapper));
  return SUCCEEDED(hr) ? mapper : nullptr;
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    ::DisableThreadLibraryCalls(instance);
    module = instance;
  }
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) {
    return E_POINTER;
  }
  *ppv = nullptr;
  if (rclsid != velko::CLSID_TESSAVO) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  if (riid != IID_IUnknown && riid != IID_IClassFactory) {
    return E_NOINTERFACE;
  }
  // The factory starts with one reference, and that one becomes the caller's, so there is no
  // AddRef here.
  auto* factory = new (std::nothrow) velko::com::ClassFactory(&velko::Tessavo::createInstance);
  if (factory == nullptr) {
    return E_OUTOFMEMORY;
  }
  *ppv = static_cast<IClassFactory*>(factory);
  return S_OK;
}

STDAPI DllCanUnloadNow() {
  return velko::com::objectCount == 0 && velko::com::lockCount == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
  HRESULT hr = registerServer();
  if (FAILED(hr)) {
    return hr;
  }
  // S_FALSE, for a thread already initialised, counts as success and still needs its
  // CoUninitialize; a failed call must not be balanced, hence the direct return.
  hr = ::CoInitialize(nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  if (IFilterMapper2* mapper = createMapper(hr)) {
    // Clears an entry left by an earlier registration. The result is ignored because on a first
    // registration there is nothing to remove.
    mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, FRIENDLY_NAME, velko::CLSID_TESSAVO);
    const REGPINTYPES type{&MEDIATYPE_Video, &GUID_NULL};
    REGFILTERPINS pin{};
    pin.strName = const_cast<LPWSTR>(L"Output");
    pin.bRendered = FALSE;
    pin.bOutput = TRUE;
    pin.bZero = FALSE;
    pin.bMany = FALSE;
    pin.clsConnectsToFilter = &GUID_NULL;
    pin.strConnectsToPin = nullptr;
    pin.nMediaTypes = 1;
    pin.lpMediaType = &type;
    REGFILTER2 filter{};
    filter.dwVersion = 1;
    // Keeps automatic graph building from picking the camera; applications find it by enumerating
    // the category.
    filter.dwMerit = MERIT_DO_NOT_USE;
    filter.cPins = 1;
    filter.rgPins = &pin;
    hr = mapper->RegisterFilter(velko::CLSID_TESSAVO, FRIENDLY_NAME, nullptr, &CLSID_VideoInputDeviceCategory,
                                FRIENDLY_NAME, &filter);
    // The mapper must be released before CoUninitialize ends COM on this thread.
    mapper->Release();
  }
  ::CoFreeUnusedLibraries();
  ::CoUninitialize();
  return hr;
}

STDAPI DllUnregisterServer() {
  // The result is dropped, so a class key that is already gone does not stop the category entry
  // from being removed.
  deleteTree(HKEY_CLASSES_ROOT, classKeyPath().c_str());
  HRESULT hr = ::CoInitialize(nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  if (IFilterMapper2* mapper = createMapper(hr)) {
    hr = mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, FRIENDLY_NAME, velko::CLSID_TESSAVO);
    mapper->Release();
  }
  ::CoFreeUnusedLibraries();
  ::CoUninitialize();
  return hr;
}

} // extern "C"
