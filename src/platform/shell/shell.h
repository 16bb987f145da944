#pragma once

#include <any>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "common/app_error.h"
#include "platform/dialog/dialog.h"
#include "platform/shell/context.h"
#include "platform/shell/peer_uid.h"

namespace quorlen::shell {

// One command request of the page that passed the key and permission checks.
struct CommandRequest {
  std::string name;
  std::string args_json;  // a JSON object; "{}" for an empty body
};

// Answers one command request, at most once, from any thread. Copies share the request;
// when the last copy goes without an answer, the request is rejected so the page never
// waits forever.
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state);

  // 200 with result_json.
  void resolve(std::string result_json) const;
  // 422 with failure_json: an error object, or a JSON string.
  void reject(std::string failure_json) const;
  // 422 with text as a JSON string (the shell's plain texts, bare codes).
  void reject_text(std::string_view text) const;

 private:
  std::shared_ptr<State> state_;
};

class Application;

// Runs once, after the port is bound and before the address is printed; no command is
// served before it returns. An error ends the start.
using SetupStep = Result<void> (*)(Application& app);

// Runs once at a clean end of the run (window closed, SIGINT, SIGTERM), after serving has
// stopped and before the process ends.
using TeardownStep = void (*)(Application& app);

// The interface language chosen in the program ("en", "ms-MY", "zh-CN"), none when none is
// stored; the server's own pages are written in it. Called at the start of serving and
// after each command, on the dispatcher thread.
using ChosenLocale = std::function<std::optional<std::string>(Application& app)>;

// Called on the dispatcher thread, one request at a time in arrival order. A call command
// answers before it returns; a task command hands its work, with the responder, to
// app.spawn() or app.spawn_blocking() and returns at once. Returns false when the name is
// not one of the program's commands (the responder is then left unused and the shell
// answers "Command NAME not found").
using CommandHandler = bool (*)(Application& app, const CommandRequest& request,
                                Responder responder);

class HttpTransport;
class LaunchChannel;
class TaskPool;

// The built application: the bound server, the run time and the services.
class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Sends an event to every open page stream. Thread-safe.
  void emit(std::string_view event, std::string_view payload_json);

  // The asynchronous run time, for task commands and background work.
  void spawn(std::function<void()> job);
  // A separate pool for work that blocks (files, processes, dialogs, long computations).
  void spawn_blocking(std::function<void()> job);

  // State kept for the whole run, one value per type (the setup step adds it).
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(value));
  }
  // The managed value of type T, or null.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  dialog::DialogService& dialog() { return *dialog_; }
  const ApplicationContext& context() const { return context_; }
  // The application-data folder ($XDG_DATA_HOME/com.halvicor.quorlen).
  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  int port() const;
  // How long the page's server waits for a whole request header (ServerLimits).
  std::chrono::milliseconds header_deadline() const { return header_deadline_; }
  // How long the end of the run waits for the answers of requests already received.
  std::chrono::milliseconds drain_deadline() const { return drain_deadline_; }

  // Raises the soft limit of open files to the hard one, runs the setup step, starts
  // serving and returns the launch address "http://127.0.0.1:PORT/?launch=TOKEN". Call once.
  Result<std::string> serve();
  // The address of a new launch into the same session, with a token of its own (once
  // serving), as a second start is given.
  Result<std::string> new_launch();
  // Makes a second start on the same data folder reach this program through a socket at
  // path (in a folder only the user may enter): once the run has begun, each asker gets
  // the address of a new launch, and a window when it asks for one and this program
  // has windows.
  Result<void> answer_launches_at(const std::filesystem::path& path);
  // Stops answering second starts and removes the socket answer_launches_at made, for a
  // start that ends in its setup.
  void stop_answering_launches();
  // Stops serving: no new connection, open event streams end, the requests already
  // received are answered within the drain deadline, the rest are cut. Idempotent.
  void stop();

  // The whole run: serve(), print the address line, open the window, wait for it (or for
  // SIGINT/SIGTERM), stop serving, run the teardown step, then end the process with status 0.
  // A setup failure ends it with status 1.
  [[noreturn]] void run();

 private:
  friend class Builder;
  friend class HttpTransport;
  Application();

  ApplicationContext context_;
  std::filesystem::path app_data_dir_;
  std::string bridge_key_;
  std::unique_ptr<dialog::DialogService> dialog_;
  SetupStep setup_ = nullptr;
  TeardownStep teardown_ = nullptr;
  CommandHandler handler_ = nullptr;
  std::chrono::milliseconds header_deadline_{};
  std::chrono::milliseconds drain_deadline_{};
  std::function<void()> on_draining_;
  ChosenLocale chosen_locale_;
  KernelPeerLookup kernel_peer_lookup_;
  ProcNetReader proc_net_reader_;
  std::filesystem::path kept_port_file_;  // empty: none kept
  std::unique_ptr<TaskPool> dispatcher_;
  std::unique_ptr<TaskPool> tasks_;
  std::unique_ptr<TaskPool> blocking_;
  std::unique_ptr<HttpTransport> transport_;
  std::unique_ptr<LaunchChannel> launch_channel_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  bool served_ = false;
};

// Assembles the application. Nothing starts before build().
class Builder {
 public:
  // bridge_key: the command-bridge key the page must send back with every command.
  explicit Builder(std::string bridge_key);

  // The dialog service the back end uses; the page is granted none of its commands.
  Builder& dialog_service(std::unique_ptr<dialog::DialogService> service);
  Builder& setup(SetupStep step);
  Builder& teardown(TeardownStep step);
  Builder& invoke_handler(CommandHandler handler);
  // Tests shorten the server's header deadline; the program keeps ServerLimits'.
  Builder& header_deadline(std::chrono::milliseconds deadline);
  // Tests shorten the drain deadline too (ServerLimits::kDrainDeadline).
  Builder& drain_deadline(std::chrono::milliseconds deadline);
  // Tests learn when the end of the run begins to wait for a request already received:
  // draining runs once, on the stopping thread, and must not block. The program sets none.
  Builder& on_draining(std::function<void()> draining);
  // Where the server's own pages take their language from; without it they follow the
  // browser's.
  Builder& chosen_locale(ChosenLocale locale);
  // Tests stand in for the kernel's look-up of a connection's owner (a refused or silent
  // kernel); the program sets none and asks the kernel.
  Builder& kernel_peer_lookup(KernelPeerLookup lookup);
  // Tests read the files of /proc/net through their own reader (rows of another user, a
  // count of the readings); the program reads the files.
  Builder& proc_net_reader(ProcNetReader reader);

  // Keeps the port in file, a path inside the application-data folder: a start listens on
  // the port kept there when it is free (else on a new one), and a start whose setup has
  // succeeded keeps its own port there, so an address of the last run reaches this
  // program. Without it, each start listens on a new port.
  Builder& keep_port_in(std::filesystem::path file);

  // Binds 127.0.0.1 on the kept port when it is free, else on an ephemeral one, and makes
  // the run time. Fails when no port can be bound or the application-data folder cannot be
  // named.
  Result<std::unique_ptr<Application>> build(ApplicationContext context);

 private:
  std::string bridge_key_;
  std::unique_ptr<dialog::DialogService> dialog_;
  SetupStep setup_ = nullptr;
  TeardownStep teardown_ = nullptr;
  CommandHandler handler_ = nullptr;
  std::chrono::milliseconds header_deadline_;
  std::chrono::milliseconds drain_deadline_;
  std::function<void()> on_draining_;
  ChosenLocale chosen_locale_;
  KernelPeerLookup kernel_peer_lookup_;
  ProcNetReader proc_net_reader_;
  std::filesystem::path kept_port_file_;
};

// The line a start prints on standard output: "Quorlen: " and the launch address.
void print_address_line(const std::string& url);

// The bridge script the page receives: its first line carries the key, or null for every
// load but the first after the launch. Its requests go under session_path ("/s/<hex>/").
std::string bridge_script(std::optional<std::string_view> bridge_key,
                          std::string_view session_path);

}  // namespace quorlen::shell
