// The three settings commands as the dispatcher calls them.
#include "settings.h"
#include "support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vp {
namespace {

// Answers at once with whatever `answer` holds and notes the start folder of each request. An
// unset `answer` plays the part of a cancelled dialog. It has no lock, so it suits tests that call
// it from a single thread.
class RecordingPicker : public platform::FolderPicker {
public:
  std::optional<std::string> answer;
  std::vector<std::string> starts;
  std::optional<std::string> pick(const std::string& startFolder) override {
    starts.push_back(startFolder);
    return answer;
  }
};

// Members are built in declaration order, and each later one uses an earlier one: `dir` before the
// store that writes into it, store and picker before the command table made from them. Destruction
// runs the other way, so the folder goes last. The empty environment keeps the defaults
// independent of the machine.
class SettingsCommandsTest : public ::testing::Test {
protected:
  test::TempDir dir;
  std::shared_ptr<SettingsStore> store =
      SettingsStore::load(dir / "settings.json", defaultSettings(test::fakeEnvironment({})),
                          platform::makeUserSecrets(dir / "chave"));
  std::shared_ptr<RecordingPicker> picker = std::make_shared<RecordingPicker>();
  std::vector<Command> commands = settingsCommands(store, picker);

  // Returns a reference into `commands`, so it must not be kept across an assignment to that
  // vector. An unknown name throws, which fails the test with the missing name in the text.
  const Command& command(const std::string& name) {
    for (const auto& c : commands)
      if (c.name == name)
        return c;
    throw std::runtime_error("sem comando " + name);
  }
  // Runs the handler on the caller's own thread, whatever CommandThread the table gives. A picker
  // that blocks therefore blocks the caller too.
  CommandResult call(const std::string& name, Json args) {
    Request r;
    r.name = name;
    r.args = std::move(args);
    return command(name).handler(r);
  }
};

TEST_F(SettingsCommandsTest, TableHoldsTheThreeCommandsOnTheirThreads) {
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(command("settings_get").thread, CommandThread::Main);
  EXPECT_EQ(command("settings_set").thread, CommandThread::Main);
  EXPECT_EQ(command("settings_pick_folder").thread, CommandThread::Async);
}

TEST_F(SettingsCommandsTest, SetReturnsTheWholeDocumentAndGetAgrees) {
  auto set = call("settings_set", {{"patch", {{"stream", {{"key", "x"}}}}}});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.json()["stream"]["key"], "x");
  // The patch did not mention fps: the 30 comes from the defaults and shows that the answer is the
  // whole document, not just the changed part.
  EXPECT_EQ(set.json()["output"]["fps"], 30);
  auto get = call("settings_get", Json::object());
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get.json(), set.json());
}

TEST_F(SettingsCommandsTest, SetWithoutAPatchObjectIsTheShellsArgumentRejection) {
  // In order: no patch, a number, null, an array, and arguments that are themselves null.
  const std::vector<Json> args = {
      Json::object(), {{"patch", 5}}, {{"patch", nullptr}}, {{"patch", {1, 2}}}, nullptr};
  for (const auto& a : args) {
    auto r = call("settings_set", a);
    ASSERT_FALSE(r.ok()) << a;
    Request request;
    request.name = "settings_set";
    request.args = a;
    // The expected text comes from running the shell's own argument check on the same request, so
    // a change of its wording does not break this test.
    Args expected(request);
    expected.object("patch");
    ASSERT_TRUE(expected.failure());
    EXPECT_EQ(r.error(), expected.failure()->error()) << a;
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  }
}

TEST_F(SettingsCommandsTest, SetWithAnEmptyPatchReturnsTheSettingsUnchangedAndWritesTheFile) {
  Json before = call("settings_get", nullptr).json();
  auto r = call("settings_set", {{"patch", Json::object()}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.json(), before);
  // The fixture starts without a file, so its presence shows that even an empty patch is saved.
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json"));
}

TEST_F(SettingsCommandsTest, SetRejectsWithTheSystemTextWhenTheFileCannotBeWritten) {
  // A plain file where a folder is needed makes the save fail with ENOTDIR, also for root, whom
  // permission bits would not stop.
  test::writeFile(dir / "bloqueio", "");
  auto blocked =
      SettingsStore::load(dir / "bloqueio" / "settings.json", defaultSettings(test::fakeEnvironment({})),
                          platform::makeUserSecrets(dir / "chave"));
  auto cmds = settingsCommands(blocked, picker);
  Request r;
  r.name = "settings_set";
  r.args = {{"patch", {{"ui", 1}}}};
  // Chosen by position: this relies on settings_set being second in the table. The command()
  // helper searches only the fixture's own table.
  auto result = cmds[1].handler(r);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::generic_category().message(ENOTDIR));
}

TEST_F(SettingsCommandsTest, PickFolderOpensAtTheRecordingFolderAndChangesNothing) {
  call("settings_set", {{"patch", {{"record", {{"folder", "/srv/gravações"}}}}}});
  Json before = store->get();
  picker->answer = "/srv/outra pasta";
  auto r = call("settings_pick_folder", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.json(), "/srv/outra pasta");
  EXPECT_EQ(picker->starts, std::vector<std::string>{"/srv/gravações"});
  EXPECT_EQ(store->get(), before);

  // A cancelled dialog is a success whose value is null, not an error.
  picker->answer.reset();
  auto cancelled = call("settings_pick_folder", nullptr);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled.json().is_null());
}

// Holds its dialog open until the test answers it.
class HeldPicker : public platform::FolderPicker {
public:
  // Counts the dialog, wakes waitOpened(), then blocks until answer(). Clearing `answered_` on the
  // way out makes the next dialog wait for an answer of its own.
  std::optional<std::string> pick(const std::string&) override {
    std::unique_lock lock(mutex_);
    ++opened_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return answered_; });
    answered_ = false;
    return "/srv/escolhida";
  }
  // `opened_` counts every dialog so far and never goes down, so a dialog that opened before this
  // call is not missed.
  void waitOpened(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_ >= count; });
  }
  void answer() {
    std::lock_guard lock(mutex_);
    answered_ = true;
    changed_.notify_all();
  }
  int opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

private:
  // Guards `opened_` and `answered_`. One condition variable carries both signals, hence
  // notify_all and a predicate in each wait.
  std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
  bool answered_ = false;
};

TEST_F(SettingsCommandsTest, OnlyOneFolderDialogIsOpenAtATime) {
  auto held = std::make_shared<HeldPicker>();
  commands = settingsCommands(store, held);
  // Written by the worker and read only after its join, so it needs no lock.
  CommandResult first = CommandResult::unit();
  std::thread worker([&] { first = call("settings_pick_folder", nullptr); });
  // Without this wait a request of the loop below could open the dialog first and block this
  // thread, which is the one that has to answer it.
  held->waitOpened(1);
  // Further requests while it is open take no worker and answer as a cancel.
  for (int i = 0; i < 3; ++i) {
    auto again = call("settings_pick_folder", nullptr);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.json().is_null());
  }
  EXPECT_EQ(held->opened(), 1);
  held->answer();
  worker.join();
  EXPECT_EQ(first.json(), "/srv/escolhida");

  // Once answered, the next request opens a dialog again.
  std::thread next([&] { first = call("settings_pick_folder", nullptr); });
  held->waitOpened(2);
  held->answer();
  next.join();
  EXPECT_EQ(first.json(), "/srv/escolhida");
}

} // namespace
} // namespace vp
