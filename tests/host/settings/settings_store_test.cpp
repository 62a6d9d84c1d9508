// The settings store against real files and the real secret protection with a test key file.
#include "settings.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace vp {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Each load() makes a new store over the same file and the same key file, which plays the part of
// a new run of the program. The folder "dados" does not exist at first, so the first save has to
// create it. The key file lives in another folder, which leaves the settings file alone in its
// own.
class SettingsStoreTest : public ::testing::Test {
protected:
  TempDir dir;
  std::filesystem::path file = dir / "dados" / "settings.json";
  std::shared_ptr<platform::Secrets> secrets =
      platform::makeUserSecrets(dir / "config" / "vandrel-pradnel" / "chave");

  // HOME points into the temporary folder because defaultSettings creates a missing Videos folder
  // there.
  Json defaults() { return defaultSettings(test::fakeEnvironment({{"HOME", (dir / "home").string()}})); }
  std::shared_ptr<SettingsStore> load() { return SettingsStore::load(file, defaults(), secrets); }
  Json fileJson() { return Json::parse(readFile(file)); }
  // Unwraps the result of a save. An error is recorded as a failure without ending the test, and
  // null is returned in place of the document.
  static Json saved(const std::variant<Json, std::string>& result) {
    if (auto* error = std::get_if<std::string>(&result)) {
      ADD_FAILURE() << "save failed: " << *error;
      return nullptr;
    }
    return std::get<Json>(result);
  }
};

TEST(SettingsDefaults, HoldEveryMemberWithItsDefault) {
  Json d = defaultSettings(test::fakeEnvironment({}));
  EXPECT_EQ(d["output"], (Json{{"width", 1920}, {"height", 1080}, {"fps", 30}}));
  EXPECT_EQ(d["record"]["bitrateKbps"], 10000);
  EXPECT_EQ(d["record"]["remux"], true);
  EXPECT_EQ(d["stream"]["bitrateKbps"], 4500);
  EXPECT_EQ(d["stream"]["key"], "");
  EXPECT_TRUE(d["stream"]["server"].get<std::string>().starts_with("rtmp://"));
  EXPECT_EQ(d["vcam"], (Json{{"width", 1280}, {"height", 720}}));
  EXPECT_EQ(d["ffmpegPath"], "ffmpeg");
  EXPECT_TRUE(d["portal"]["url"].get<std::string>().starts_with("https://"));
  EXPECT_EQ(d["portal"]["token"], "");
  EXPECT_EQ(d["portal"]["nome"], "");
  // These two members have no default: they exist only once a patch or the file brings them.
  EXPECT_FALSE(d.contains("ui"));
  EXPECT_FALSE(d["portal"].contains("id"));
}

TEST(SettingsDefaults, RecordFolderIsTheVideosFolderOfTheDesktop) {
  TempDir dir;
  writeFile(dir / "config" / "user-dirs.dirs",
            "# written by "
            "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Vídeos\"\n");
  // XDG_CONFIG_HOME decides where user-dirs.dirs is looked up, while $HOME inside that file is
  // replaced by the HOME of the given environment, here /home/ana.
  auto env = test::fakeEnvironment({{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", (dir / "config").string()}});
  EXPECT_EQ(defaultSettings(env)["record"]["folder"], "/home/ana/Vídeos/Vandrel Pradnel");

  // With the C++ escapes undone, the file says "/srv/videos \"x\"". The backslashes are dropped
  // and the quotes stay part of the folder name.
  writeFile(dir / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"/srv/videos \\\"x\\\"\"\n");
  EXPECT_EQ(defaultSettings(env)["record"]["folder"], "/srv/videos \"x\"/Vandrel Pradnel");
}

TEST(SettingsDefaults, WithoutADesktopNameTheRecordFolderIsInVideosOfTheHomeFolder) {
  TempDir dir;
  const std::string expected = (dir / "Videos" / "Vandrel Pradnel").string();
  EXPECT_EQ(defaultSettings(test::fakeEnvironment({{"HOME", dir.path().string()}}))["record"]["folder"],
            expected);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Videos")) << "created when missing";
  writeFile(dir / "Videos" / "guardado.mkv", "x");
  // A user-dirs file that names other folders but no videos folder must give the same result as
  // having no such file.
  writeFile(dir / ".config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  EXPECT_EQ(defaultSettings(test::fakeEnvironment({{"HOME", dir.path().string()}}))["record"]["folder"],
            expected);
  EXPECT_EQ(readFile(dir / "Videos" / "guardado.mkv"), "x") << "an existing folder is left as it is";
}

TEST(SettingsDefaults, OnlyAUserWithoutAHomeFolderRecordsIntoTheWorkingFolder) {
  EXPECT_EQ(defaultSettings(test::fakeEnvironment({}))["record"]["folder"], "./Vandrel Pradnel");
  // A relative HOME counts as having none, so the folder falls back to the working folder.
  EXPECT_EQ(defaultSettings(test::fakeEnvironment({{"HOME", "relativa"}}))["record"]["folder"],
            "./Vandrel Pradnel");
}

TEST_F(SettingsStoreTest, MissingFileGivesTheDefaultsAndWritesNothing) {
  auto store = load();
  EXPECT_EQ(store->get(), defaults());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SettingsStoreTest, UnusableFileGivesTheDefaults) {
  // Covers an empty file, cut off and malformed text, valid JSON whose top level is not an object,
  // and a string with invalid UTF-8.
  const std::vector<std::string> contents = {
      "", "{", "{\"output\": }", "[]", "5", "null", "\"texto\"", "{\"a\": \"\xff\"}",
  };
  for (const auto& text : contents) {
    writeFile(file, text);
    EXPECT_EQ(load()->get(), defaults()) << "file: " << text;
  }
  std::filesystem::remove(file);
  std::filesystem::create_directories(file); // a folder where the file should be
  EXPECT_EQ(load()->get(), defaults());
}

TEST_F(SettingsStoreTest, FileOverridesTheDefaultsMemberByMember) {
  writeFile(file, R"({"output": {"fps": 60}, "ui": {"tema": "escuro"}, "extra": [1, 2]})");
  Json doc = load()->get();
  // Only fps comes from the file. Width and height keep their defaults because objects are merged
  // member by member, not replaced.
  EXPECT_EQ(doc["output"], (Json{{"width", 1920}, {"height", 1080}, {"fps", 60}}));
  EXPECT_EQ(doc["ui"], (Json{{"tema", "escuro"}}));
  EXPECT_EQ(doc["extra"], (Json{1, 2}));
}

TEST_F(SettingsStoreTest, StreamKeyIsPlainInAnswersAndSealedInTheFile) {
  auto store = load();
  Json doc = saved(store->set({{"stream", {{"key", "x"}}}}));
  EXPECT_EQ(doc["stream"]["key"], "x");
  EXPECT_FALSE(doc["stream"].contains("keyEnc"));

  std::string text = readFile(file);
  Json onDisk = Json::parse(text);
  EXPECT_FALSE(onDisk["stream"].contains("key"));
  ASSERT_TRUE(onDisk["stream"]["keyEnc"].is_string());
  // Searches for the key with its quotes, since a bare x could turn up by chance in the sealed
  // text.
  EXPECT_EQ(text.find("\"x\""), std::string::npos);

  // The sealed form is standard Base64 with padding.
  std::string enc = onDisk["stream"]["keyEnc"];
  EXPECT_EQ(enc.size() % 4, 0u);
  EXPECT_EQ(enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);

  // A new run reads it back.
  EXPECT_EQ(load()->get()["stream"]["key"], "x");
}

TEST_F(SettingsStoreTest, BothSecretsAreSealedAndReadBack) {
  auto store = load();
  // `id` sits beside the token to show that only the secret is sealed and its neighbours stay
  // plain.
  saved(store->set({{"stream", {{"key", "chave-da-live"}}}, {"portal", {{"token", "tóken ✓"}, {"id", 7}}}}));
  Json onDisk = fileJson();
  EXPECT_TRUE(onDisk["portal"].contains("tokenEnc"));
  EXPECT_FALSE(onDisk["portal"].contains("token"));
  EXPECT_EQ(onDisk["portal"]["id"], 7);
  Json doc = load()->get();
  EXPECT_EQ(doc["stream"]["key"], "chave-da-live");
  EXPECT_EQ(doc["portal"]["token"], "tóken ✓");
  EXPECT_FALSE(doc["portal"].contains("tokenEnc"));
}

TEST_F(SettingsStoreTest, EmptySecretIsNotStoredAtAll) {
  auto store = load();
  // Saves a real key first, so that the empty one has a sealed member to remove from the file.
  saved(store->set({{"stream", {{"key", "x"}}}}));
  Json doc = saved(store->set({{"stream", {{"key", ""}}}}));
  EXPECT_EQ(doc["stream"]["key"], "");
  Json onDisk = fileJson();
  EXPECT_FALSE(onDisk["stream"].contains("key"));
  EXPECT_FALSE(onDisk["stream"].contains("keyEnc"));
  EXPECT_FALSE(onDisk["portal"].contains("token"));
  EXPECT_FALSE(onDisk["portal"].contains("tokenEnc"));
}

TEST_F(SettingsStoreTest, NonTextSecretCountsAsEmptyInTheFile) {
  auto store = load();
  Json doc = saved(store->set({{"stream", {{"key", 42}}}}));
  // Memory and file differ here: the answer keeps the number as it was sent, while the file gets
  // neither the plain nor the sealed member.
  EXPECT_EQ(doc["stream"]["key"], 42);
  Json onDisk = fileJson();
  EXPECT_FALSE(onDisk["stream"].contains("key"));
  EXPECT_FALSE(onDisk["stream"].contains("keyEnc"));
}

TEST_F(SettingsStoreTest, FileCopiedToAnotherUserLoadsWithAnEmptyKeyAndTheNextSaveDropsIt) {
  saved(load()->set({{"stream", {{"key", "x"}}}, {"portal", {{"token", "t"}}}}));

  // A different key file stands for another user: what the first one sealed cannot be opened with
  // it, so both secrets load as empty.
  auto otherUser = platform::makeUserSecrets(dir / "outro" / "chave");
  auto store = SettingsStore::load(file, defaults(), otherUser);
  Json doc = store->get();
  EXPECT_EQ(doc["stream"]["key"], "");
  EXPECT_FALSE(doc["stream"].contains("keyEnc"));
  EXPECT_EQ(doc["portal"]["token"], "");

  // An empty patch is enough to drop the old sealed text, because the save writes the whole
  // document from memory and leaves out empty secrets.
  saved(store->set(Json::object()));
  Json onDisk = fileJson();
  EXPECT_FALSE(onDisk["stream"].contains("keyEnc"));
  EXPECT_FALSE(onDisk["portal"].contains("tokenEnc"));
}

TEST_F(SettingsStoreTest, UnusableSealedMemberLeavesThePlainValueTheFileHeld) {
  // In order: text that is not Base64, valid Base64 that does not unseal, and two values that are
  // not text. In each case the plain key beside it is used and the sealed member is dropped.
  const std::vector<Json> sealed = {"não é base64!", "AAAA", 17, Json::object()};
  for (const auto& enc : sealed) {
    writeFile(file, Json{{"stream", {{"key", "antiga"}, {"keyEnc", enc}}}}.dump());
    auto store = load();
    EXPECT_EQ(store->get()["stream"]["key"], "antiga") << enc;
    EXPECT_FALSE(store->get()["stream"].contains("keyEnc")) << enc;
  }
}

TEST_F(SettingsStoreTest, InvalidUtf8InASecretBecomesReplacementCharacters) {
  // The literal is split because "\xffb" would be read as one longer hex escape. The bytes are a,
  // ff, b, e2, 82: ff can never occur in UTF-8, and e2 82 is the start of a three-byte character
  // that is cut off.
  std::string raw = "a\xff"
                    "b\xe2\x82";
  // Sealed here directly and not through set(), so that the raw bytes reach the file as they are.
  auto sealedBytes =
      secrets->protect(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  ASSERT_TRUE(sealedBytes);
  // Base64 of the sealed bytes, through a save of the store itself.
  std::string enc;
  {
    static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto& b = *sealedBytes;
    for (std::size_t i = 0; i < b.size(); i += 3) {
      // Packs up to three bytes into 24 bits and reads them back as four 6-bit indexes, highest
      // first. Bytes 61 ff 62 would give the indexes 24, 31, 61, 34, that is "Yf9i". Missing bytes
      // count as 0, and the two lines for the last characters write '=' for them: one leftover
      // byte ends in "==", two in "=".
      std::uint32_t n =
          b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
      enc += ALPHABET[n >> 18 & 63];
      enc += ALPHABET[n >> 12 & 63];
      enc += i + 1 < b.size() ? ALPHABET[n >> 6 & 63] : '=';
      enc += i + 2 < b.size() ? ALPHABET[n & 63] : '=';
    }
  }
  writeFile(file, Json{{"portal", {{"tokenEnc", enc}}}}.dump());
  // One replacement character for ff and a single one for the cut off pair e2 82, not one per
  // byte.
  EXPECT_EQ(load()->get()["portal"]["token"], "a\xEF\xBF\xBD"
                                              "b\xEF\xBF\xBD");
}

TEST(SettingsMerge, MergesObjectsAndReplacesEverythingElse) {
  struct Case {
    Json target, patch, result;
  };
  // Objects merge at every depth. Anything else replaces the old value whole: [1,2,3] patched with
  // [4] becomes [4], and a number and an object can take each other's place. Null is stored as a
  // value, unlike in JSON Merge Patch, where it would delete the member.
  const std::vector<Case> cases = {
      {{{"a", 1}}, {{"b", 2}}, {{"a", 1}, {"b", 2}}},
      {{{"a", {{"x", 1}, {"y", 2}}}}, {{"a", {{"y", 3}}}}, {{"a", {{"x", 1}, {"y", 3}}}}},
      {{{"a", 1}}, {{"a", nullptr}}, {{"a", nullptr}}},
      {{{"a", {1, 2, 3}}}, {{"a", {4}}}, {{"a", {4}}}},
      {{{"a", {{"x", 1}}}}, {{"a", "texto"}}, {{"a", "texto"}}},
      {{{"a", 5}}, {{"a", {{"x", 1}}}}, {{"a", {{"x", 1}}}}},
      {{{"a", 1}}, Json::object(), {{"a", 1}}},
      {{{"a", 1}}, {{"n", {{"m", nullptr}}}}, {{"a", 1}, {"n", {{"m", nullptr}}}}},
  };
  for (const auto& c : cases) {
    // mergeSettings changes its first argument, so it works on a copy and the failure message can
    // still show the original.
    Json t = c.target;
    mergeSettings(t, c.patch);
    EXPECT_EQ(t, c.result) << c.target << " + " << c.patch;
  }
}

TEST_F(SettingsStoreTest, NullMemberIsKeptAsNull) {
  auto store = load();
  Json doc = saved(store->set({{"ui", nullptr}, {"output", {{"fps", nullptr}}}}));
  ASSERT_TRUE(doc.contains("ui"));
  EXPECT_TRUE(doc["ui"].is_null());
  EXPECT_TRUE(doc["output"]["fps"].is_null());
  Json onDisk = fileJson();
  EXPECT_TRUE(onDisk.contains("ui") && onDisk["ui"].is_null());
  // The null in the file wins over the default 30: a member that is present but null does not
  // count as missing.
  EXPECT_TRUE(load()->get()["output"]["fps"].is_null());
}

TEST_F(SettingsStoreTest, UnknownMembersSurviveLoadAndSave) {
  // Neither `plugin` nor `output.hdr` has a default. The save below changes another section, so
  // both must be carried through load, merge and write.
  writeFile(file, R"({"plugin": {"z": [1, {"q": true}], "a": "b"}, "output": {"hdr": false}})");
  auto store = load();
  saved(store->set({{"record", {{"remux", false}}}}));
  Json onDisk = fileJson();
  EXPECT_EQ(onDisk["plugin"], (Json{{"z", {1, {{"q", true}}}}, {"a", "b"}}));
  EXPECT_EQ(onDisk["output"]["hdr"], false);
  EXPECT_EQ(onDisk["record"]["remux"], false);
}

TEST_F(SettingsStoreTest, EmptyPatchReturnsTheSettingsAndRewritesTheFile) {
  writeFile(file, R"({"output":{"fps":24}})");
  auto store = load();
  Json before = store->get();
  Json doc = saved(store->set(Json::object()));
  EXPECT_EQ(doc, before);
  // The whole file is rewritten: every member, pretty-printed.
  EXPECT_EQ(fileJson()["vcam"]["width"], 1280);
  EXPECT_NE(readFile(file), R"({"output":{"fps":24}})");
}

TEST_F(SettingsStoreTest, PatchThatIsNotAnObjectChangesNothing) {
  auto store = load();
  saved(store->set({{"ui", {{"aba", "estudio"}}}}));
  Json before = store->get();
  // The store accepts such a patch as a successful save without changes. Refusing it is the work
  // of the settings_set command, which checks its argument first.
  for (const Json& patch : {Json(5), Json::array({1}), Json("texto"), Json(nullptr), Json(true)}) {
    Json doc = saved(store->set(patch));
    EXPECT_EQ(doc, before) << patch;
    EXPECT_EQ(store->get(), before);
    EXPECT_EQ(load()->get(), before);
  }
}

TEST_F(SettingsStoreTest, ReturnedDocumentEqualsTheNextGet) {
  auto store = load();
  Json doc = saved(store->set({{"stream", {{"key", "k"}}}, {"ui", {{"b", 1}, {"a", {2, 3}}}}}));
  EXPECT_EQ(doc, store->get());
  // Comparing the text as well catches a difference in member order, which comparing the values
  // might not.
  EXPECT_EQ(doc.dump(), store->get().dump());
}

TEST_F(SettingsStoreTest, FileIsTwoSpaceIndentedWithMembersInAscendingOrder) {
  auto store = load();
  saved(store->set({{"ui", {{"zeta", 1}, {"alfa", 2}, {"Beta", 3}}}, {"stream", {{"key", "k"}}}}));
  std::string text = readFile(file);
  Json onDisk = Json::parse(text);
  // Parsing the file and printing it again with an indent of 2 must give the same bytes, plus the
  // newline at the end.
  EXPECT_EQ(text, onDisk.dump(2) + "\n");
  EXPECT_NE(text.find("\n  \"ffmpegPath\": \"ffmpeg\",\n"), std::string::npos);
  // The sealed key directly follows bitrateKbps, which also shows that no plain key was written.
  EXPECT_NE(text.find("\n    \"bitrateKbps\": 4500,\n    \"keyEnc\": "), std::string::npos);
  // The order goes by bytes, not by the alphabet: 'B' (0x42) comes before 'a' (0x61), so "Beta"
  // precedes "alfa".
  EXPECT_LT(text.find("\"Beta\""), text.find("\"alfa\""));
  EXPECT_LT(text.find("\"alfa\""), text.find("\"zeta\""));
  std::string answer = store->get().dump();
  EXPECT_LT(answer.find("\"Beta\""), answer.find("\"alfa\""));
}

TEST_F(SettingsStoreTest, SealedMembersSentByThePageAreNotKept) {
  auto store = load();
  // The sealed member belongs to the file format alone. Sent in a patch, it must reach neither the
  // answer nor the file.
  Json doc = saved(store->set({{"stream", {{"keyEnc", "AAAA"}}}}));
  EXPECT_FALSE(doc["stream"].contains("keyEnc"));
  EXPECT_FALSE(fileJson()["stream"].contains("keyEnc"));
}

TEST_F(SettingsStoreTest, FailedWriteLeavesTheOldFileWholeAndKeepsTheChangeInMemory) {
  auto store = load();
  saved(store->set({{"ui", {{"nota", "pequena"}}}}));
  std::string before = readFile(file);

  std::variant<Json, std::string> result;
  {
    // Leaves 16 bytes more than the old file needs, so a document with a note of 4096 characters
    // cannot be written in full. The limit holds for the whole process, hence the narrow scope: it
    // is lifted before the file is read and saved again.
    test::FileSizeLimit limit(before.size() + 16);
    result = store->set({{"ui", {{"nota", std::string(4096, 'x')}}}});
  }
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_FALSE(std::get<std::string>(result).empty());
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(store->get()["ui"]["nota"], std::string(4096, 'x'));
  // No half-written leftovers beside the file.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file.parent_path()))
    ++entries;
  // The one entry is the settings file itself, so the failed save has cleaned up its temporary
  // file.
  EXPECT_EQ(entries, 1);
  // Once writing works again, the kept change reaches the file.
  saved(store->set(Json::object()));
  EXPECT_EQ(fileJson()["ui"]["nota"], std::string(4096, 'x'));
}

// A patch whose objects nest `levels` deep (the patch itself is level 1), built as text: building it as a
// value would recurse as deep as it nests.
Json nestedPatch(std::size_t levels) {
  // `levels` must be at least 1. For 3 the text is {"n":{"n":{}}}: two openings, the innermost
  // object, two closings.
  std::string text;
  for (std::size_t i = 1; i < levels; ++i)
    text += "{\"n\":";
  text += "{}";
  text.append(levels - 1, '}');
  return Json::parse(text);
}

TEST_F(SettingsStoreTest, PatchesBeyondTheBoundsAreRefusedAndChangeNothing) {
  auto store = load();
  saved(store->set({{"ui", {{"nota", "antes"}}}}));
  const std::string fileBefore = readFile(file);
  const Json before = store->get();
  const std::string tooDeep = "configurações aninhadas demais: o máximo é 32 níveis";
  const std::string tooLarge = "configurações grandes demais: o máximo é 1 MB";
  // 33 is the first depth past the limit of 32, and 30000 is far beyond it. The array case shows
  // that arrays count as levels just like objects. Unlike a failed write, a refused patch must not
  // stay in memory either.
  struct Case {
    const char* what;
    Json patch;
    std::string error;
  } cases[] = {
      {"33 levels", nestedPatch(33), tooDeep},
      {"30000 levels", nestedPatch(30000), tooDeep},
      {"a deep array", Json{{"ui", Json::parse(std::string(40, '[') + std::string(40, ']'))}}, tooDeep},
      {"a file of 1 MB and more", Json{{"ui", {{"nota", std::string(1'000'000, 'x')}}}}, tooLarge},
  };
  for (const auto& c : cases) {
    auto result = store->set(c.patch);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.what;
    EXPECT_EQ(std::get<std::string>(result), c.error) << c.what;
    // Compared inside EXPECT_TRUE so that a failure does not print both documents.
    EXPECT_TRUE(store->get() == before) << c.what;
    EXPECT_EQ(readFile(file), fileBefore) << c.what;
  }
  // Up to the bounds everything is kept.
  saved(store->set(nestedPatch(32)));
  // The 32 levels saved just before are still in the settings, so this save has to fit both of
  // them into the 1 MB.
  saved(store->set({{"ui", {{"nota", std::string(900'000, 'x')}}}}));
  EXPECT_EQ(fileJson()["ui"]["nota"], std::string(900'000, 'x'));
}

TEST_F(SettingsStoreTest, FilesBeyondTheBoundsLoadAsTheDefaults) {
  // Both files are valid JSON with fps 25, one too large and one too deep. Getting 30 shows that
  // the whole file is set aside, not just the member that breaks the bound.
  for (const std::string& text :
       {"{\"output\": {\"fps\": 25}, \"ui\": \"" + std::string(1'000'000, 'x') + "\"}",
        "{\"output\": {\"fps\": 25}, \"ui\": " + std::string(40, '[') + std::string(40, ']') + "}"}) {
    writeFile(file, text);
    EXPECT_EQ(load()->get()["output"]["fps"], 30);
  }
  // The outer object and 20 arrays make 21 levels, within the limit, so this file is used.
  writeFile(file, "{\"output\": {\"fps\": 25}, \"ui\": " + std::string(20, '[') + std::string(20, ']') + "}");
  EXPECT_EQ(load()->get()["output"]["fps"], 25);
}

TEST_F(SettingsStoreTest, TemporaryFilesLeftByAKilledSaveAreRemovedAtStartUp) {
  namespace fs = std::filesystem;
  const std::string name = file.filename().string();
  // Names as the store makes them: the file name, a dot, twelve lower-case letters or digits, and
  // ".tmp".
  const fs::path stale[] = {file.parent_path() / (name + ".0123456789ab.tmp"),
                            file.parent_path() / (name + ".zzzzzzzzzzzz.tmp")};
  const fs::path kept[] = {
      file.parent_path() / (name + ".abcdefghijkl.tmp"), // being written by another copy right now
      file.parent_path() / (name + ".ABCDEFGHIJKL.tmp"), // not a name the store makes
      file.parent_path() / (name + ".0123456789a.tmp"),
      file.parent_path() / "outro.json.0123456789ab.tmp",
      file.parent_path() / (name + ".bak"),
  };
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& p : stale) {
    writeFile(p, "{\"meio\": ");
    fs::last_write_time(p, hourAgo);
  }
  for (const auto& p : kept) {
    writeFile(p, "x");
    // The first kept file has a valid temporary name and survives only because it is new. The
    // others are an hour old, so only their names keep them: upper case, eleven characters,
    // another file's name, another ending.
    if (p != kept[0])
      fs::last_write_time(p, hourAgo);
  }
  // Loading alone does the clean-up. No save is needed, and the returned store is not used.
  load();
  for (const auto& p : stale)
    EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept)
    EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(SettingsStoreTest, FolderThatCannotBeCreatedRejectsWithTheSystemText) {
  writeFile(dir / "bloqueio", "um arquivo no lugar da pasta");
  auto store = SettingsStore::load(dir / "bloqueio" / "sub" / "settings.json", defaults(), secrets);
  auto result = store->set({{"output", {{"fps", 25}}}});
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), std::generic_category().message(ENOTDIR));
  // As with any failed write, the change stays in memory although nothing reached the disk.
  EXPECT_EQ(store->get()["output"]["fps"], 25);
}

TEST_F(SettingsStoreTest, SaveCreatesMissingFoldersAndKeepsTheFilesAccessRights) {
  auto store = load();
  saved(store->set(Json::object()));
  ASSERT_TRUE(std::filesystem::exists(file));
  // Sets the mode directly, past the umask. The next save must carry it over to what it writes.
  chmod(file.c_str(), 0640);
  saved(store->set(Json::object()));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SettingsStoreTest, ReadFollowsAPathOfMemberNames) {
  auto store = load();
  // Puts a number where text is expected, so that readText below has a member of the wrong type to
  // turn into an empty text.
  saved(store->set({{"ffmpegPath", 3}}));
  EXPECT_EQ(store->read({"output", "fps"}), 30);
  EXPECT_EQ(store->readText({"stream", "server"}), defaults()["stream"]["server"]);
  EXPECT_TRUE(store->read({"output", "nada"}).is_null());
  // The path goes on below a number. That gives null like a missing member, and no exception.
  EXPECT_TRUE(store->read({"output", "fps", "mais"}).is_null());
  EXPECT_EQ(store->readText({"ffmpegPath"}), "");
  EXPECT_EQ(store->readText({"sumiu", "x"}), "");
}

TEST_F(SettingsStoreTest, ReadersOnOtherThreadsSeeWholeSaves) {
  auto store = load();
  // The defaults 1920 and 1080 differ, so both are made equal before the reader starts. From then
  // on each save writes the same number to both, and unequal values can only mean a half-applied
  // save.
  saved(store->set({{"output", {{"width", 0}, {"height", 0}}}}));
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!stop) {
      // Both numbers must come from one read: with two reads a save could fall in between and look
      // like a torn one.
      Json out = store->read({"output"});
      if (out["width"] != out["height"])
        ++torn;
    }
  });
  for (int i = 0; i < 50; ++i)
    saved(store->set({{"output", {{"width", i}, {"height", i}}}}));
  stop = true;
  // Joined before `torn` is checked and before the store and the flags go out of scope.
  reader.join();
  EXPECT_EQ(torn, 0);
}

} // namespace
} // namespace vp
