/*
 * Parses and validates the update manifest, and parses and orders the versions in it.
 * parseUpdateManifest picks the entry of one platform and returns either a fully checked
 * UpdateManifest or the first problem found as a text. It uses parseSemanticVersion and
 * isRfc3339DateTime as filters, so code that receives a manifest can rely on its version parsing.
 * compareVersions works on parsed versions and depends on the parser having refused leading zeros.
 */
#include "atualizacao_manifest.h"

#include <charconv>

namespace vp {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool allDigits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (!isDigit(c))
      return false;
  return true;
}

// A numeric part: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> numericPart(std::string_view s) {
  if (!allDigits(s) || (s.size() > 1 && s[0] == '0'))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value beyond 64 bits sets ec: 18446744073709551615 is accepted, 18446744073709551616 is not.
  if (ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return v;
}

bool identifierCharacters(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (!(isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  return true;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// The callers' checks can thus reject doubled or trailing separators. The views point into the
// caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos)
      return out;
    s = s.substr(at + 1);
  }
}

// The number of `count` digits at `at`, or -1.
int digitsAt(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size())
    return -1;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!isDigit(s[i]))
      return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// month must be 1 to 12, as it indexes the table. 2000 is a leap year by the 400 rule, 1900 is
// not.
int daysInMonth(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

} // namespace

std::optional<SemanticVersion> parseSemanticVersion(std::string_view text) {
  if (!text.empty() && text[0] == 'v')
    text.remove_prefix(1);
  // The build part is cut off first because it may itself contain '-'. "v1.2.3-rc.1+a-b" loses
  // "+a-b", then splits at the first '-' into "1.2.3" and "rc.1". The build part is checked but
  // not stored, so it has no effect on comparisons.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifierCharacters(id))
        return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  bool hasPre = false;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    hasPre = true;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3)
    return std::nullopt;
  SemanticVersion v;
  auto major = numericPart(core[0]), minor = numericPart(core[1]), patch = numericPart(core[2]);
  if (!major || !minor || !patch)
    return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (hasPre) {
    for (auto id : split(pre, '.')) {
      // An identifier made of digits alone must also be a valid number: "rc.01" is rejected, while
      // "rc.0a" passes.
      if (!identifierCharacters(id) || (allDigits(id) && !numericPart(id)))
        return std::nullopt;
      v.prerelease.emplace_back(id);
    }
  }
  return v;
}

// Returns -1, 0 or 1 as a is older than, equal to or newer than b. The core parts compare as
// numbers, so 1.10.0 is newer than 1.9.0.
int compareVersions(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y)
      return x < y ? -1 : 1;
  // A release outranks its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const auto &x = a.prerelease[i], &y = b.prerelease[i];
    bool xNum = allDigits(x), yNum = allDigits(y);
    if (xNum && yNum) {
      // Without leading zeros the longer number is the larger, so "10" beats "9" though it sorts
      // first as text. Equal lengths can be compared as text.
      if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
      if (x != y)
        return x < y ? -1 : 1;
    } else if (xNum != yNum) {
      // Numeric identifiers rank below alphanumeric ones.
      return xNum ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.prerelease.size() == b.prerelease.size())
    return 0;
  // When all shared identifiers are equal the longer list ranks higher: 1.0.0-rc.1 is newer than
  // 1.0.0-rc.
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

bool isRfc3339DateTime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  int year = digitsAt(s, 0, 4), month = digitsAt(s, 5, 2), day = digitsAt(s, 8, 2);
  // digitsAt answers -1 past the end of the text, so these reads may come before the length check.
  int hour = digitsAt(s, 11, 2), minute = digitsAt(s, 14, 2), second = digitsAt(s, 17, 2);
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return false;
  // The month range is tested before daysInMonth is called with it. Second 60 is allowed for leap
  // seconds.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
    return false;
  // The length check above guarantees a character at 19, where the optional fraction or the zone
  // begins.
  std::size_t at = 19;
  if (s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && isDigit(s[at]))
      ++at;
    if (at == start)
      return false;
  }
  if (at >= s.size())
    return false;
  if (s[at] == 'Z' || s[at] == 'z')
    return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-')
    return false;
  int offsetHour = digitsAt(s, at + 1, 2), offsetMinute = digitsAt(s, at + 4, 2);
  // The length is compared first, which keeps s[at + 3] in range. In "2024-02-29T10:00:00-03:00"
  // at is 19 and the size 25, so the offset fills the text exactly.
  return at + 6 == s.size() && s[at + 3] == ':' && offsetHour >= 0 && offsetHour <= 23 && offsetMinute >= 0 &&
         offsetMinute <= 59;
}

std::variant<UpdateManifest, std::string> parseUpdateManifest(std::string_view text,
                                                              const std::string& platformKey) {
  // With exceptions turned off, malformed JSON yields a discarded value instead of a throw.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::string("o manifesto da atualização não é um objeto JSON");
  UpdateManifest m;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string() || !parseSemanticVersion(version->get<std::string>()))
    return std::string("o manifesto da atualização não traz uma versão válida");
  m.version = version->get<std::string>();
  // A null counts as a missing member, but a value of another type rejects the whole manifest.
  // pub_date below follows the same rule.
  if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
    if (!notes->is_string())
      return std::string("as notas do manifesto da atualização não são texto");
    m.notes = notes->get<std::string>();
  }
  if (auto date = doc.find("pub_date"); date != doc.end() && !date->is_null()) {
    if (!date->is_string() || !isRfc3339DateTime(date->get<std::string>()))
      return std::string("a data do manifesto da atualização não pôde ser lida");
    m.pubDate = date->get<std::string>();
  }
  auto platforms = doc.find("platforms");
  // contains comes before the indexing because operator[] on a non-const Json object would insert
  // a null for a missing key.
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(platformKey) ||
      !(*platforms)[platformKey].is_object())
    return "o manifesto da atualização não traz a plataforma " + platformKey;
  const Json& entry = (*platforms)[platformKey];
  auto url = entry.find("url");
  auto signature = entry.find("signature");
  if (url == entry.end() || !url->is_string() || url->get<std::string>().empty())
    return "o manifesto da atualização não traz o endereço do pacote para " + platformKey;
  if (signature == entry.end() || !signature->is_string() || signature->get<std::string>().empty())
    return "o manifesto da atualização não traz a assinatura do pacote para " + platformKey;
  m.url = url->get<std::string>();
  m.signature = signature->get<std::string>();
  return m;
}

} // namespace vp
