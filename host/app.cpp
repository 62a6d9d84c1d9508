/*
 * Runs the desktop host from the parsed command line to the exit code. Application creates the
 * shell, loads the page files, registers the modules and settings, and then either opens a browser
 * window on the served pages or, in serve mode, prints the connection details. One thread runs the
 * event loop, and work from other threads is posted to it. Every exit after start-up goes through
 * requestExit, which stops the modules, closes the shell and only then stops the loop. An optional
 * script run evaluates an expression in the page, prints the result and ends the program, with a
 * time limit.
 */
#include "app.h"

#include "app_data.h"
#include "atualizacao.h"
#include "celular.h"
#include "command.h"
#include "desktop_services.h"
#include "media.h"
#include "module.h"
#include "platform/environment.h"
#include "platform/folder_picker.h"
#include "platform/machine.h"
#include "platform/secrets.h"
#include "platform/thread.h"
#include "services.h"
#include "settings.h"
#include "shell/page_files.h"
#include "shell/profile_folder.h"
#include "shell/shell.h"
#include "tela.h"
#include "vcam.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

namespace vp {

// Unknown arguments are skipped and bad values never stop the launch. The first --eval= wins,
// while for the other options a later valid value replaces an earlier one.
LaunchOptions scanCommandLine(const std::vector<std::string>& args) {
  constexpr std::string_view EVAL = "--eval=";
  constexpr std::string_view SERVIR = "--servir";
  constexpr std::string_view LIMIT = "--prova-limite=";
  LaunchOptions out;
  for (const auto& a : args) {
    if (!out.prova && a.compare(0, EVAL.size(), EVAL) == 0)
      out.prova = a.substr(EVAL.size());
    else if (a.compare(0, LIMIT.size(), LIMIT) == 0) {
      try {
        std::size_t used = 0;
        unsigned long seconds = std::stoul(a.substr(LIMIT.size()), &used);
        // The whole text must be a number from 1 to 86400. "90" gives 90 s; "90s" uses two of
        // three characters and is ignored; "-1" wraps to a huge value and is ignored too. The
        // default limit then stays.
        if (used == a.size() - LIMIT.size() && seconds > 0 && seconds <= 24ul * 3600)
          out.provaLimit = std::chrono::seconds(seconds);
      } catch (...) {
      }
    } else if (a == SERVIR)
      out.servir = true;
    else if (a.compare(0, SERVIR.size() + 1, std::string(SERVIR) + "=") == 0) {
      // Set before the port is read, so a bad port still selects serve mode: "--servir=70000"
      // serves with port 0.
      out.servir = true;
      try {
        unsigned long port = std::stoul(a.substr(SERVIR.size() + 1));
        out.servirPort = port <= 65535 ? static_cast<unsigned short>(port) : 0;
      } catch (...) {
        out.servirPort = 0;
      }
    }
  }
  return out;
}

// The async wrapper allows await inside the expression and turns a throw into a rejection, so a
// value and an error both come back through prova_resultado. The text sits inside return (...), so
// it must be a single expression. A syntax error spoils the whole script, nothing is reported, and
// the time limit ends the run.
std::string provaScript(const std::string& expression) {
  return "Promise.resolve((async()=>{return (" + expression +
         ")})()).then(r=>JSON.stringify(r)).catch(e=>JSON.stringify('erro: '+e))"
         ".then(json=>window.__CASCA__.invoke('prova_resultado',{json}))";
}

namespace {

// 8 * 1,048,576 = 8,388,608 bytes.
constexpr std::size_t CONTEXT_STACK_BYTES = 8u << 20;
// 3.5 s, counted from the end of start-up, which gives the page time to load before the script is
// evaluated.
constexpr auto PROVA_DELAY = std::chrono::seconds(3) + std::chrono::nanoseconds(500'000'000);
// The main window's inner size, and the smallest one.
constexpr int WINDOW_WIDTH = 1440;
constexpr int WINDOW_HEIGHT = 900;
constexpr int WINDOW_MIN_WIDTH = 1100;
constexpr int WINDOW_MIN_HEIGHT = 680;

// The extra browser arguments: no throttling of timers and rendering for background, hidden or covered
// windows, and media that plays without a user gesture.
constexpr std::string_view EXTRA_BROWSER_ARGUMENTS =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,CalculateNativeWinOcclusion "
    "--disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows --autoplay-policy=no-user-gesture-required";

// What the application is built from: the page files and the window's configuration.
struct AppContext {
  // Shared and const, so the shell can be handed the same files without a copy.
  std::shared_ptr<const PageFiles> files;
  std::vector<std::string> browserArguments;
};

// Returns the context or the text of the error that prevented it; the string alternative always
// means failure.
std::variant<AppContext, std::string> buildContext() {
  AppContext c;
  auto files = PageFiles::load();
  if (auto* error = std::get_if<std::string>(&files))
    return *error;
  c.files = std::make_shared<const PageFiles>(std::move(std::get<PageFiles>(files)));
  std::string_view rest = EXTRA_BROWSER_ARGUMENTS;
  // Cuts the list at each space, so "--a --b" gives two arguments. Two spaces in a row would add
  // an empty argument, and a value containing a space would be split.
  while (!rest.empty()) {
    auto space = rest.find(' ');
    c.browserArguments.emplace_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return c;
}

// Settings as host code reads them. The states are created before the settings are loaded, so they get this
// reader, which answers from the settings store once it is registered.
class SettingsSlot final : public SettingsReader {
public:
  // Called once the store is loaded; readers on other threads may be in read at the same moment,
  // hence the lock.
  void set(std::shared_ptr<SettingsReader> store) {
    std::lock_guard guard(lock_);
    store_ = std::move(store);
  }
  // The lock covers only the copy of the pointer. The copy keeps the store alive during the read,
  // and a slow read does not block others. Before set is called, the answer is a null Json.
  Json read(std::initializer_list<std::string_view> path) const override {
    std::shared_ptr<SettingsReader> store;
    {
      std::lock_guard guard(lock_);
      store = store_;
    }
    return store ? store->read(path) : Json(nullptr);
  }

private:
  mutable std::mutex lock_;
  std::shared_ptr<SettingsReader> store_;
};

// The prova thread: sleeps, hands the script to the event loop, then gives the run its time limit. Stopped
// and joined at exit.
class ProvaThread {
public:
  ~ProvaThread() { stop(); }
  // Call at most once per object. Both callbacks run on this thread with lock_ held, so they must
  // be brief and must not call stop(), which would wait for that lock.
  void start(std::chrono::seconds limit, std::function<void()> due, std::function<void()> expired) {
    thread_ = std::thread([this, limit, due = std::move(due), expired = std::move(expired)] {
      std::unique_lock guard(lock_);
      // wait_for returns stopped_: true means the program is ending and the script is never sent.
      if (wake_.wait_for(guard, PROVA_DELAY, [this] { return stopped_; }))
        return;
      due();
      // The limit starts after the script is handed over, so with a limit of 60 s the expiry comes
      // about 63.5 s after start.
      if (!wake_.wait_for(guard, limit, [this] { return stopped_; }))
        expired();
    });
  }
  void stop() {
    {
      // Setting the flag under the lock keeps the thread from missing the wake-up between testing
      // stopped_ and going to sleep.
      std::lock_guard guard(lock_);
      stopped_ = true;
    }
    wake_.notify_all();
    // False when start was never called or the thread was already joined, so run and the
    // destructor can both call stop.
    if (thread_.joinable())
      thread_.join();
  }

private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

class Application {
public:
  // The argument 1 tells the loop that a single thread will run it.
  Application(const LaunchOptions& launch, UpdateConfig updates)
      : launch_(launch), updates_(std::move(updates)), loop_(1), signals_(loop_) {}

  int run() {
    platform::ignoreBrokenPipes();

    auto shell = Shell::create(loop_);
    if (auto* error = std::get_if<std::string>(&shell))
      return startFailed(*error);
    shell_ = std::move(std::get<std::unique_ptr<Shell>>(shell));

    // The application context is large; it is built on a thread of its own with an 8 MiB stack.
    std::variant<AppContext, std::string> context = std::string("o contexto não foi criado");
    // context starts out as an error text, so a build that never assigns it is reported as a
    // failure below.
    if (auto error = platform::runOnThreadWithStack(CONTEXT_STACK_BYTES, [&] {
          // An exception does not cross threads by itself, so it is caught here and carried out as
          // text.
          try {
            context = buildContext();
          } catch (const std::exception& e) {
            context = std::string(e.what());
          }
        })) {
      std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", error->c_str());
      return EXIT_START_FAILED;
    }
    if (auto* error = std::get_if<std::string>(&context)) {
      std::fprintf(stderr, "o contexto gerado da aplicação falhou ao ser criado: %s\n", error->c_str());
      return EXIT_START_FAILED;
    }
    context_ = std::move(std::get<AppContext>(context));

    // The loop is not running yet, so whatever start-up posts to it, an early requestExit
    // included, waits for loop_.run().
    if (auto error = startUp())
      return startFailed(*error);

    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    // The handler runs on the loop, not in signal context, so it may do ordinary work. requestExit
    // cancels this wait, and the resulting error code keeps the handler from asking for another
    // exit.
    signals_.async_wait([this](boost::system::error_code ec, int) {
      if (!ec)
        requestExit(EXIT_NORMAL);
    });

    loop_.run();
    // Joined before the modules and the shell go, because its callbacks post work that uses the
    // shell.
    prova_.stop();
    // The states go before the shell: their threads may still emit events or publish buffers until then.
    modules_.dropAll();
    shell_.reset();
    return exitCode_;
  }

private:
  // The host states, one line each, in this order: Media, Vcam, Cursor, Celular, Tela, Atualizacao. A module
  // brings its state, its commands and its exit step; see module.h.
  void registerModules(const std::filesystem::path& appData) {
    // settings_ is still empty here; the modules keep the slot and get real answers once startUp
    // has loaded the store.
    ModuleContext context{shell_->events(), shell_->sharedBuffers(), settings_, appData,
                          [this] { requestExit(EXIT_NORMAL); }};
    modules_.add(mediaModule(context));
    modules_.add(vcamModule(context));
    modules_.add(desktopModule(context));
    modules_.add(celularModule(context));
    modules_.add(telaModule(context));
    modules_.add(atualizacaoModule(context, updates_));
  }

  // Collects what the registered modules offer, so call it after the last modules_.add; a module
  // added later would have no commands in the shell.
  std::vector<Command> commandTable() {
    std::vector<Command> table = modules_.commands();
    table.push_back(Command{"prova_resultado", CommandThread::Main,
                            [this](const Request& r) { return provaResultado(r); }});
    return table;
  }

  // The start-up step: app data folder, settings, main window, hotkeys, tray, cursor tracking, prova thread.
  std::optional<std::string> startUp() {
    // Returns the error text, or nothing on success. The steps depend on one another: the folder
    // comes before the modules and the store, and both of those before the command table.
    auto env = platform::processEnvironment();
    auto exeFolder = platform::executableFolder();
    auto appData = resolveAppDataFolder(exeFolder ? *exeFolder : std::filesystem::path(), env);
    registerModules(appData);
    auto keyFile = platform::userKeyFile(env);
    auto store = SettingsStore::load(appData / "settings.json", defaultSettings(env),
                                     platform::makeUserSecrets(keyFile ? *keyFile : std::filesystem::path()));
    // Done before the shell serves anything, so no page command can find the slot empty.
    settings_.set(store);
    modules_.add(settingsModule(store, platform::makeFolderPicker()));
    // Set before serve, so the table is in place by the time a page can connect.
    shell_->setCommands(commandTable());

    if (auto error = shell_->serve(context_.files, launch_.servirPort))
      return error;
    if (launch_.servir) {
      Json line{{"origin", shell_->origin()},
                {"runtime", shell_->runtimeScript()},
                {"secret", shell_->secret()},
                {"socket", shell_->socketAddress()}};
      std::printf("%s\n", line.dump().c_str());
      // Output to a pipe is buffered, so without the flush the process reading this line could
      // wait indefinitely.
      std::fflush(stdout);
    } else {
      auto program = platform::findProgram({"chromium", "chromium-browser", "google-chrome"});
      if (!program)
        return std::string("navegador não encontrado (chromium, chromium-browser ou google-chrome)");
      auto profile = ProfileFolder::choose(appData);
      if (auto* error = std::get_if<std::string>(&profile))
        return *error;
      // Kept as a member because the browser uses the folder long after this function returns.
      profile_ = std::make_unique<ProfileFolder>(std::move(std::get<ProfileFolder>(profile)));
      WindowOptions window;
      window.program = *program;
      window.profileFolder = profile_->path();
      window.headless = !platform::hasDisplay();
      // Chromium refuses to start as root with its sandbox on.
      window.noSandbox = platform::runningAsAdministrator();
      window.extraArguments = context_.browserArguments;
      window.width = WINDOW_WIDTH;
      window.height = WINDOW_HEIGHT;
      window.minWidth = WINDOW_MIN_WIDTH;
      window.minHeight = WINDOW_MIN_HEIGHT;
      // Both handlers are in place before openWindow, so a window that closes or fails at once is
      // still noticed.
      shell_->onWindowClosed([this] { requestExit(EXIT_NORMAL); });
      shell_->onWindowFailed([this](const std::string& cause) {
        std::fprintf(stderr, "erro ao iniciar o Vandrel Pradnel: %s\n", cause.c_str());
        requestExit(EXIT_START_FAILED);
      });
      if (auto error = shell_->openWindow(std::move(window)))
        return error;
    }
    // What waits for the window: the hotkeys, the tray icon, the cursor thread.
    modules_.windowReadyAll();

    // Serve mode opens no window here to evaluate the script in, so the expression is ignored
    // there.
    if (launch_.prova && !launch_.servir) {
      std::string script = provaScript(*launch_.prova);
      auto limit = launch_.provaLimit;
      // Both callbacks run on the prova thread and therefore only post: shell_ and exiting_ are
      // touched on the loop thread. The script is captured by value, as this scope ends long
      // before it is used.
      prova_.start(
          limit, [this, script] { boost::asio::post(loop_, [this, script] { shell_->evaluate(script); }); },
          [this, limit] {
            boost::asio::post(loop_, [this, limit] {
              // A result may have started the exit while this handler was queued; the timeout
              // message would then be false.
              if (exiting_)
                return;
              std::fprintf(stderr, "[prova] sem resultado depois de %lld s: a página não respondeu a tempo\n",
                           static_cast<long long>(limit.count()));
              requestExit(EXIT_PROVA_TIMEOUT);
            });
          });
    }
    return std::nullopt;
  }

  // Runs when the page reports back. For the expression 1+1 it prints "[prova] 2" and ends the
  // program. If the json argument is missing, the failure goes back to the page and the run
  // continues until its limit.
  CommandResult provaResultado(const Request& request) {
    Args args(request);
    std::string json = args.text("json");
    if (args.failure())
      return *args.failure();
    std::string line = "[prova] " + json + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    requestExit(EXIT_NORMAL);
    return CommandResult::unit();
  }

  // Ends the program from the event loop: the exit handler first, then the window.
  void requestExit(int code) {
    // Posting allows calls from any thread and lets a command return before the shutdown starts.
    // exiting_ is read and written only on the loop thread, so it needs no lock, and the first
    // request's code is the one kept.
    boost::asio::post(loop_, [this, code] {
      if (exiting_)
        return;
      exiting_ = true;
      exitCode_ = code;
      onExit();
      boost::system::error_code ec;
      signals_.cancel(ec);
      // The loop must keep running while the shell closes, so it is stopped from the completion
      // callback and not here.
      shell_->close([this] { loop_.stop(); });
    });
  }

  // The application's exit: each module's stop step (every running stream as stream_stop, the virtual
  // camera, the screen capture, ...).
  void onExit() { modules_.stopAll(); }

  // Reports the cause on stderr and gives run its exit code; requestExit would not work here, as
  // the loop never runs.
  int startFailed(const std::string& cause) {
    std::fprintf(stderr, "erro ao iniciar o Vandrel Pradnel: %s\n", cause.c_str());
    return EXIT_START_FAILED;
  }

  const LaunchOptions launch_;
  const UpdateConfig updates_;
  // Member order matters on the early returns from run, where the destructors do the clean-up in
  // reverse: the prova thread is joined first, then the profile folder, the modules and the shell
  // go, and the loop they use goes after them.
  boost::asio::io_context loop_;
  boost::asio::signal_set signals_;
  AppContext context_;
  SettingsSlot settings_;
  std::unique_ptr<Shell> shell_;
  ModuleRegistry modules_;
  std::unique_ptr<ProfileFolder> profile_;
  ProvaThread prova_;
  bool exiting_ = false;
  int exitCode_ = EXIT_NORMAL;
};

} // namespace

// Blocks until the application has ended and returns the process exit code. Everything it started
// belongs to app and is torn down before the return.
int runApplication(const LaunchOptions& options, const UpdateConfig& updates) {
  Application app(options, updates);
  return app.run();
}

} // namespace vp
