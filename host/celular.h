#pragma once
// The phone camera server: a phone scans the studio's QR code, opens the capture page served here over HTTPS
// and exchanges its WebRTC connection messages with the studio page through this server. Video never passes
// through the host.
#include "celular_server.h"
#include "command.h"
#include "module.h"
#include "services.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vp {

// Messages from the studio page to the phone, in order, taken all at once by the phone's long poll.
class SignalQueue {
public:
  void push(std::string message);
  void clear();
  // Waits up to `wait` for a message, then takes every queued message. Returns at once, empty, once closed.
  // While `gone` (checked a few times a second and before taking) says the asker has left, nothing is taken:
  // the messages stay for the next poll.
  std::vector<std::string> takeAll(std::chrono::milliseconds wait, const std::function<bool()>& gone = {});
  // Wakes every waiting poll for good (the program is ending).
  void close();

private:
  std::mutex lock_;
  std::condition_variable added_;
  std::deque<std::string> messages_;
  bool closed_ = false;
};

struct CelularConfig {
  // The folder "celular" of the app data folder: certificate, key, address and password.
  std::filesystem::path folder;
  // The certificate's host name before ".local", already in lower case.
  std::string hostName;
  // Where the local-address probe points: any routable internet address serves, nothing is sent to it.
  std::string probeTarget = "1.1.1.1";
  std::chrono::milliseconds pollWait{20'000};
  PhoneServerLimits limits;
};

inline constexpr unsigned short FIRST_PHONE_PORT = 8443;
inline constexpr unsigned short LAST_PHONE_PORT = 8452;

struct CelularStart {
  std::string url;
  // SVG text, empty when the code could not be made.
  std::string qr;
  std::string ip;
  unsigned short port = 0;
};

enum class CelularFailure {
  NoAddress,
  // detail: the system's text.
  Folder,
  // detail: the certificate library's text.
  Certificate,
  // detail: the random source's text.
  Password,
  Ports,
};

struct CelularError {
  CelularFailure failure;
  std::string detail;
};

class Celular {
public:
  Celular(Events& events, CelularConfig config);
  Celular(const Celular&) = delete;
  Celular& operator=(const Celular&) = delete;
  ~Celular();

  // Starts the server once per run; later calls return the first answer unchanged. A failed start leaves the
  // server stopped, so the next call tries again from the beginning.
  std::variant<CelularStart, CelularError> start();

  // Queues one message (JSON text) for the phone and wakes its waiting poll.
  void send(std::string message);

  // Ends the server at program exit: waiting polls are answered or dropped and every thread joined.
  void stop();

private:
  // One request of the phone server, decided and answered. Runs on the request's thread.
  PhoneReply answer(const PhoneRequest& request, const std::string& password);

  Events& events_;
  const CelularConfig config_;
  SignalQueue signals_;
  std::mutex startLock_;
  std::optional<CelularStart> started_;
  std::unique_ptr<PhoneServer> server_;
};

// The certificate's host name: COMPUTERNAME in lower case, else the machine's own name, else "velko".
std::string phoneHostName(const std::optional<std::string>& computerName,
                          const std::optional<std::string>& machineName);

// celular_start and celular_send, both on the main thread.
std::vector<Command> celularCommands(std::shared_ptr<Celular> celular);
// The phone server module: its folder in the app data folder, the certificate named after this machine; the
// server ends at exit (waiting polls woken, every thread joined).
Module celularModule(const ModuleContext& context);

// The phone's capture page, one self-contained HTML document.
extern const std::string_view PHONE_PAGE;

} // namespace vp
