#include "settings.h"

#include "platform/atomic_file.h"
#include "platform/memory.h"
#include "text.h"

#include <array>
#include <fstream>
#include <iterator>

namespace vp {

namespace {

constexpr std::string_view TOO_LARGE = "configurações grandes demais: o máximo é 1 MB";

constexpr std::string_view DEFAULT_STREAM_SERVER = "rtmp://a.rtmp.youtube.com/live2";
constexpr std::string_view DEFAULT_PORTAL_URL = "https://portal.vandrel.com.br";

// The secrets, in the order they are processed: (section, member).
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> PROTECTED = {{
    {"stream", "key"},
    {"portal", "token"},
}};

std::string encName(std::string_view name) {
  return std::string(name) + "Enc";
}

// Opens the sealed secrets of a freshly loaded document; the sealed members never stay in memory.
void openSecrets(Json& doc, platform::Secrets& secrets) {
  if (!doc.is_object())
    return;
  for (auto [section, name] : PROTECTED) {
    auto s = doc.find(std::string(section));
    if (s == doc.end() || !s->is_object())
      continue;
    auto enc = s->find(encName(name));
    if (enc == s->end())
      continue;
    if (enc->is_string()) {
      if (auto sealed = decodeBase64(enc->get<std::string>())) {
        if (auto plain = secrets.unprotect(*sealed)) {
          (*s)[std::string(name)] =
              toValidUtf8(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
          platform::wipe(*plain);
        }
      }
    }
    s->erase(encName(name));
  }
}

// The form written to the file: each non-empty secret sealed under name+"Enc", never in clear; a secret
// that cannot be sealed is left out.
Json fileForm(const Json& doc, platform::Secrets& secrets) {
  Json copy = doc;
  if (!copy.is_object())
    return copy;
  for (auto [section, name] : PROTECTED) {
    std::string plain;
    if (auto s = doc.find(std::string(section)); s != doc.end() && s->is_object()) {
      if (auto m = s->find(std::string(name)); m != s->end() && m->is_string())
        plain = m->get<std::string>();
    }
    auto cs = copy.find(std::string(section));
    if (cs == copy.end() || !cs->is_object())
      continue;
    cs->erase(std::string(name));
    cs->erase(encName(name));
    if (plain.empty())
      continue;
    auto sealed =
        secrets.protect(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    if (sealed)
      (*cs)[encName(name)] = encodeBase64(*sealed);
  }
  return copy;
}

// Sealed members are a file-only form: one sent by the page is not kept, so memory and answers hold each
// secret only in clear, under its own name.
void dropSealedMembers(Json& doc) {
  if (!doc.is_object())
    return;
  for (auto [section, name] : PROTECTED) {
    if (auto s = doc.find(std::string(section)); s != doc.end() && s->is_object())
      s->erase(encName(name));
  }
}

// The saved document, or nullopt when the file cannot be read or is not a JSON object. A file that is not
// an object would otherwise replace every default with a lone value, so it counts as malformed.
std::optional<Json> readDocument(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in)
      return std::nullopt;
    // A file beyond the bounds was not written by this store: it counts as malformed.
    std::string text(SETTINGS_MAX_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad() || static_cast<std::size_t>(in.gcount()) > SETTINGS_MAX_BYTES)
      return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    Json saved = Json::parse(text, nullptr, false);
    if (saved.is_discarded() || !saved.is_object() || nestsDeeperThan(saved, SETTINGS_MAX_DEPTH))
      return std::nullopt;
    return saved;
  } catch (const std::exception&) {
    return std::nullopt; // e.g. a folder in the file's place
  }
}

} // namespace

bool nestsDeeperThan(const Json& value, std::size_t levels) {
  std::vector<std::pair<const Json*, std::size_t>> pending = {{&value, 1}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured())
      continue;
    if (depth > levels)
      return true;
    for (const auto& member : *v)
      if (member.is_structured())
        pending.emplace_back(&member, depth + 1);
  }
  return false;
}

void mergeSettings(Json& target, const Json& patch) {
  if (target.is_object() && patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it)
      mergeSettings(target[it.key()], it.value());
    return;
  }
  target = patch;
}

Json defaultSettings(const platform::Environment& env) {
  std::filesystem::path videos = platform::videosFolder(env).value_or(std::filesystem::path("."));
  return Json{
      {"ffmpegPath", "ffmpeg"},
      {"output", {{"width", 1920}, {"height", 1080}, {"fps", 30}}},
      {"portal", {{"url", DEFAULT_PORTAL_URL}, {"token", ""}, {"nome", ""}}},
      {"record",
       {{"folder", (videos / "Vandrel Pradnel").string()}, {"bitrateKbps", 10000}, {"remux", true}}},
      {"stream", {{"server", DEFAULT_STREAM_SERVER}, {"bitrateKbps", 4500}, {"key", ""}}},
      {"vcam", {{"width", 1280}, {"height", 720}}},
  };
}

std::shared_ptr<SettingsStore> SettingsStore::load(std::filesystem::path file, Json defaults,
                                                   std::shared_ptr<platform::Secrets> secrets) {
  platform::removeStaleTemporaries(file);
  Json doc = std::move(defaults);
  if (auto saved = readDocument(file))
    mergeSettings(doc, *saved);
  openSecrets(doc, *secrets);
  return std::shared_ptr<SettingsStore>(
      new SettingsStore(std::move(file), std::move(doc), std::move(secrets)));
}

Json SettingsStore::get() const {
  std::lock_guard guard(lock_);
  return document_;
}

std::variant<Json, std::string> SettingsStore::set(const Json& patch) {
  std::lock_guard guard(lock_);
  Json next = document_;
  if (patch.is_object()) {
    if (nestsDeeperThan(patch, SETTINGS_MAX_DEPTH))
      return std::string(SETTINGS_TOO_DEEP);
    mergeSettings(next, patch);
    dropSealedMembers(next);
  }
  std::string text = fileForm(next, *secrets_).dump(2, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  if (text.size() > SETTINGS_MAX_BYTES)
    return std::string(TOO_LARGE);
  document_ = std::move(next);
  if (auto error = platform::replaceFile(file_, text))
    return *error;
  return document_;
}

Json SettingsStore::read(std::initializer_list<std::string_view> path) const {
  std::lock_guard guard(lock_);
  const Json* cur = &document_;
  for (std::string_view name : path) {
    if (!cur->is_object())
      return nullptr;
    auto it = cur->find(std::string(name));
    if (it == cur->end())
      return nullptr;
    cur = &*it;
  }
  return *cur;
}

} // namespace vp
