// The folder picker of the desktop: the XDG desktop portal's file chooser on the session bus, else zenity.
// Neither present (a server without a desktop) answers as a cancelled choice.
#include "platform/folder_picker.h"

#include "platform/linux/sdbus.h"
#include "platform/process.h"

#include <random>
#include <vector>

namespace vp::platform {

namespace {

constexpr const char* TITLE = "Escolha a pasta das gravações";
constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";

// Unavailable sends pick on to zenity; Answered stops there, even with no folder, which means a
// cancelled choice.
enum class Outcome { Unavailable, Answered };

struct Answer {
  Outcome outcome = Outcome::Unavailable;
  std::optional<std::string> folder;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// "file:///a/b%20c" → "/a/b c"; nullopt for anything but a local file address.
std::optional<std::string> pathOfFileUri(std::string_view uri) {
  constexpr std::string_view SCHEME = "file://";
  if (!uri.starts_with(SCHEME))
    return std::nullopt;
  uri.remove_prefix(SCHEME.size());
  // Drops the 9 letters of the host name and keeps the slash that starts the path. Other hosts
  // fail the next check.
  if (uri.starts_with("localhost/"))
    uri.remove_prefix(9);
  if (!uri.starts_with("/"))
    return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // Needs two digits after the sign; a '%' too near the end falls to the next branch and rejects
    // the address. "%20" gives 2 * 16 + 0 = 32, a space.
    if (uri[i] == '%' && i + 2 < uri.size()) {
      int h = hexValue(uri[i + 1]), l = hexValue(uri[i + 2]);
      if (h < 0 || l < 0)
        return std::nullopt;
      path += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (uri[i] == '%') {
      return std::nullopt;
    } else {
      path += uri[i];
    }
  }
  // "%00" decodes to NUL, at which C functions would cut the path short.
  if (path.find('\0') != std::string::npos)
    return std::nullopt;
  return path;
}

// Filled by onResponse and polled by the loop in pickWithPortal, whose stack it lives on.
struct Pending {
  bool done = false;
  std::optional<std::string> folder;
};

// Runs inside sd_bus_process, on the thread that waits, so Pending needs no lock. done is set
// before parsing: a refused or malformed answer then ends the wait with no folder.
int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<Pending*>(userdata);
  pending->done = true;
  // Only 0 means that the user chose something, so the value starts as a refusal.
  std::uint32_t response = 2;
  if (sd_bus_message_read(m, "u", &response) < 0 || response != 0)
    return 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
    return 0;
  // Walks the results dictionary entry by entry; the value of an entry other than the address list
  // must be skipped before its container can be closed.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0)
      return 0;
    if (std::string_view(key) == "uris" && sd_bus_message_enter_container(m, 'v', "as") > 0) {
      if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
        const char* uri = nullptr;
        if (sd_bus_message_read(m, "s", &uri) > 0 && !pending->folder)
          pending->folder = pathOfFileUri(uri);
        // sd-bus refuses to leave an array with unread elements, so the rest is read and
        // discarded; the first address is the one used.
        while (sd_bus_message_read(m, "s", &uri) > 0) {
        }
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return 0;
    }
    sd_bus_message_exit_container(m);
  }
  return 0;
}

// Restricts the match to the Response signal of one request path, so answers to other requests do
// not reach onResponse.
std::string matchRule(const std::string& path) {
  return "type='signal',sender='" + std::string(PORTAL) +
         "',interface='org.freedesktop.portal.Request',member='Response',path='" + path + "'";
}

// Returning an empty Answer means Unavailable, so a failure up to the reply's handle leads to
// zenity.
Answer pickWithPortal(const std::string& busAddress, const std::string& startFolder) {
  BusPtr bus = openBus(busAddress);
  if (!bus)
    return {};

  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus.get(), &unique) < 0 || !unique || unique[0] != ':')
    return {};
  std::string sender(unique + 1);
  // The portal builds the request path from the caller's bus name without its colon and with dots
  // replaced: ":1.42" becomes "1_42".
  for (char& c : sender)
    if (c == '.')
      c = '_';
  std::random_device rd;
  // A random suffix keeps the request paths of separate calls on the same connection apart.
  std::string token = "vandrel" + std::to_string(rd() % 1000000000u);
  std::string expected = std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;

  // Subscribed before the call, so that a quick answer cannot be missed.
  Pending pending;
  sd_bus_slot* rawSlot = nullptr;
  if (sd_bus_add_match(bus.get(), &rawSlot, matchRule(expected).c_str(), onResponse, &pending) < 0)
    return {};
  // Declared after bus and pending and so released before them, which ends the subscription while
  // the Pending it points to still exists.
  BusSlotPtr slot(rawSlot);

  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &rawCall, PORTAL, PORTAL_PATH,
                                     "org.freedesktop.portal.FileChooser", "OpenFile") < 0)
    return {};
  BusMessagePtr call(rawCall);
  // The && chain stops at the first failed append. The options array stays open here, because the
  // folder entry may still follow.
  bool built = sd_bus_message_append(call.get(), "ss", "", TITLE) >= 0 &&
               sd_bus_message_open_container(call.get(), 'a', "{sv}") >= 0 &&
               sd_bus_message_append(call.get(), "{sv}", "handle_token", "s", token.c_str()) >= 0 &&
               sd_bus_message_append(call.get(), "{sv}", "directory", "b", 1) >= 0 &&
               sd_bus_message_append(call.get(), "{sv}", "modal", "b", 1) >= 0;
  if (built && !startFolder.empty()) {
    // The folder travels as bytes ending in NUL.
    built = sd_bus_message_open_container(call.get(), 'e', "sv") >= 0 &&
            sd_bus_message_append(call.get(), "s", "current_folder") >= 0 &&
            sd_bus_message_open_container(call.get(), 'v', "ay") >= 0 &&
            sd_bus_message_append_array(call.get(), 'y', startFolder.c_str(), startFolder.size() + 1) >= 0 &&
            sd_bus_message_close_container(call.get()) >= 0 &&
            sd_bus_message_close_container(call.get()) >= 0;
  }
  built = built && sd_bus_message_close_container(call.get()) >= 0;
  if (!built)
    return {};

  BusError error;
  sd_bus_message* rawReply = nullptr;
  // A timeout of 0 selects the library's default. The reply carries only the request's handle; the
  // choice itself comes later as a signal.
  if (sd_bus_call(bus.get(), call.get(), 0, &error.e, &rawReply) < 0)
    return {};
  BusMessagePtr reply(rawReply);
  const char* handle = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &handle) < 0)
    return {};
  if (handle && expected != handle) {
    // Older portals choose their own request path.
    sd_bus_slot* other = nullptr;
    if (sd_bus_add_match(bus.get(), &other, matchRule(handle).c_str(), onResponse, &pending) < 0)
      return {};
    // Both matches share one Pending, and the new one is in place before reset lets go of the old.
    slot.reset(other);
  }

  // The request is on screen: from here on the portal's answer is the answer, and a broken connection
  // counts as a cancelled choice rather than opening a second dialog.
  Answer answer;
  answer.outcome = Outcome::Answered;
  while (!pending.done) {
    // A positive result means something was processed and more may be queued, so it is called
    // again before waiting; 0 means the queue is empty.
    int r = sd_bus_process(bus.get(), nullptr);
    if (r < 0)
      return answer;
    if (r > 0)
      continue;
    // No time limit: the user may leave the dialog open as long as they like, and pick blocks
    // meanwhile.
    if (sd_bus_wait(bus.get(), UINT64_MAX) < 0)
      return answer;
  }
  answer.folder = pending.folder;
  return answer;
}

std::optional<std::string> pickWithZenity(const std::string& program, const std::string& startFolder) {
  // An argument vector, never a shell: the folder's characters reach zenity as they are.
  std::vector<std::string> args = {"--file-selection", "--directory", std::string("--title=") + TITLE};
  // The trailing slash makes zenity start inside the folder instead of selecting it in its parent:
  // "/a" becomes "--filename=/a/".
  if (!startFolder.empty())
    args.push_back("--filename=" + startFolder + (startFolder.ends_with('/') ? "" : "/"));
  auto ran = makeProcessLauncher()->run(ProcessSpec{.program = program,
                                                    .args = std::move(args),
                                                    .input = ChildStdio::Null,
                                                    .output = ChildStdio::Pipe,
                                                    .error = ChildStdio::Null,
                                                    .environment = {},
                                                    .workingFolder = {}});
  auto* done = std::get_if<CompletedProcess>(&ran);
  // A program that cannot be started and a dialog closed without a choice, which exits with a
  // non-zero status, both give nullopt.
  if (!done || !done->status.success())
    return std::nullopt;
  std::string out = std::move(done->output);
  // zenity ends the printed path with a line break, which is not part of the folder's name.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  if (out.empty())
    return std::nullopt;
  return out;
}

class DesktopFolderPicker : public FolderPicker {
public:
  explicit DesktopFolderPicker(FolderPickerOptions options) : options_(std::move(options)) {}

  // Blocks until one of the dialogs is answered, so it does not belong on a thread that must stay
  // responsive.
  std::optional<std::string> pick(const std::string& startFolder) override {
    Answer portal = pickWithPortal(options_.busAddress, startFolder);
    if (portal.outcome == Outcome::Answered)
      return portal.folder;
    return pickWithZenity(options_.zenity, startFolder);
  }

private:
  FolderPickerOptions options_;
};

} // namespace

std::shared_ptr<FolderPicker> makeFolderPicker(FolderPickerOptions options) {
  return std::make_shared<DesktopFolderPicker>(std::move(options));
}

} // namespace vp::platform
