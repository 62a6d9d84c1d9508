#include "settings.h"

#include "platform/atomic_file.h"

#include <sodium.h>

#include <array>
#include <fstream>
#include <iterator>

namespace vp {

namespace {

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

std::string toBase64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1); // the terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> fromBase64(const std::string& text) {
  if (sodium_init() < 0)
    return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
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
      if (auto sealed = fromBase64(enc->get<std::string>())) {
        if (auto plain = secrets.unprotect(*sealed)) {
          (*s)[std::string(name)] =
              toValidUtf8(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
          sodium_memzero(plain->data(), plain->size());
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
      (*cs)[encName(name)] = toBase64(*sealed);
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
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
      return std::nullopt;
    Json saved = Json::parse(text, nullptr, false);
    if (saved.is_discarded() || !saved.is_object())
      return std::nullopt;
    return saved;
  } catch (const std::exception&) {
    return std::nullopt; // e.g. a folder in the file's place
  }
}

} // namespace

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0)
        lo = 0xA0;
      else if (c == 0xED)
        hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0)
        lo = 0x90;
      else if (c == 0xF4)
        hi = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Each maximal valid prefix of a broken sequence becomes one replacement character.
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= s.size())
        break;
      auto t = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (t < l || t > h)
        break;
    }
    if (k > need) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += REPLACEMENT;
      i += k;
    }
  }
  return out;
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
  if (patch.is_object()) {
    mergeSettings(document_, patch);
    dropSealedMembers(document_);
  }
  std::string text = fileForm(document_, *secrets_).dump(2, ' ', false, Json::error_handler_t::replace);
  text += '\n';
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

std::vector<Command> settingsCommands(std::shared_ptr<SettingsStore> store,
                                      std::shared_ptr<platform::FolderPicker> picker) {
  std::vector<Command> commands;
  commands.push_back({"settings_get", CommandThread::Main,
                      [store](const Request&) { return CommandResult::value(store->get()); }});
  commands.push_back({"settings_set", CommandThread::Main, [store](const Request& request) {
                        Args args(request);
                        Json patch = args.object("patch");
                        if (args.failure())
                          return *args.failure();
                        auto saved = store->set(patch);
                        if (auto* error = std::get_if<std::string>(&saved))
                          return CommandResult::reject(*error);
                        return CommandResult::value(std::get<Json>(std::move(saved)));
                      }});
  commands.push_back({"settings_pick_folder", CommandThread::Async, [store, picker](const Request&) {
                        auto chosen = picker->pick(store->readText({"record", "folder"}));
                        return chosen ? CommandResult::value(*chosen) : CommandResult::unit();
                      }});
  return commands;
}

} // namespace vp
