#include "platform/shell/shell.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/file_helpers.h"
#include "platform/app_paths.h"
#include "platform/shell/http_transport.h"
#include "platform/shell/launch_channel.h"
#include "platform/shell/task_pool.h"
#include "platform/shell/window.h"

namespace quorlen::shell {

namespace {
// Blocking work (dialogs, files, processes, long computations) gets its own pool so that
// it never starves the asynchronous one.
constexpr size_t kBlockingThreads = 32;

size_t task_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

// The port kept in file, 0 when there is none or the file holds anything but one.
int read_kept_port(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text) || text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

// A desktop session gives 1024 open files; the page's server needs more under a flood of
// connections (another user's among them), and the hard limit is there to be taken.
void raise_open_files_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

// Keeps port in file; its folder must already be there (the data folder, made private by
// the setup), and a failure only costs the next start its address.
void write_kept_port(const std::filesystem::path& file, int port) {
  if (!path_exists(file.parent_path())) return;
  (void)write_file_atomic(file, std::to_string(port) + "\n");
}
}  // namespace

Application::Application() = default;

Application::~Application() {
  stop();
  // Queued commands and tasks finish before the run time goes.
  dispatcher_.reset();
  tasks_.reset();
  blocking_.reset();
}

void Application::emit(std::string_view event, std::string_view payload_json) {
  transport_->events().emit(event, payload_json);
}

void Application::spawn(std::function<void()> job) { tasks_->post(std::move(job)); }

void Application::spawn_blocking(std::function<void()> job) { blocking_->post(std::move(job)); }

int Application::port() const { return transport_->port(); }

Result<std::string> Application::serve() {
  if (served_) return fail(make_error("shell_already_serving", "error.generic", false));
  served_ = true;
  raise_open_files_limit();
  if (setup_ != nullptr) {
    auto setup = setup_(*this);
    if (!setup) return fail(setup.error());
  }
  auto url = transport_->start();
  if (url && !kept_port_file_.empty()) write_kept_port(kept_port_file_, port());
  return url;
}

Result<std::string> Application::new_launch() { return transport_->new_launch(); }

void Application::stop() {
  if (transport_) transport_->stop();
}

Result<void> Application::answer_launches_at(const std::filesystem::path& path) {
  auto channel = LaunchChannel::listen(path);
  if (!channel) return fail(channel.error());
  launch_channel_ = std::move(*channel);
  return {};
}

void Application::stop_answering_launches() { launch_channel_.reset(); }

void print_address_line(const std::string& url) { std::cout << "Quorlen: " << url << std::endl; }

void Application::run() {
  auto url = serve();
  if (!url) {
    std::cerr << "Failed to setup app: error encountered during setup hook: " << url.error().code
              << std::endl;
    std::_Exit(1);
  }
  print_address_line(*url);
  Window window(context_.window.width, context_.window.height,
                [this](const std::string& launch, std::function<void()> redeemed) {
                  transport_->when_redeemed(launch, std::move(redeemed));
                });
  if (launch_channel_) {
    launch_channel_->serve([this, &window](bool wants_window) -> std::optional<std::string> {
      auto launch = new_launch();
      if (!launch) return std::nullopt;
      if (wants_window) window.open_another(*launch);
      return *launch;
    });
  }
  window.open_and_wait(*url);
  std::cout.flush();
  // No second start is answered from here on.
  launch_channel_.reset();
  window.close();
  stop();
  if (teardown_ != nullptr) teardown_(*this);
  // The process ends with the window: requests received before the end were answered by
  // stop() (within its deadline); running tasks are not waited for (a long task would
  // otherwise keep a closed program alive).
  std::_Exit(0);
}

Builder::Builder(std::string bridge_key)
    : bridge_key_(std::move(bridge_key)),
      header_deadline_(ServerLimits::kHeaderDeadline),
      drain_deadline_(ServerLimits::kDrainDeadline) {}

Builder& Builder::dialog_service(std::unique_ptr<dialog::DialogService> service) {
  dialog_ = std::move(service);
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  setup_ = step;
  return *this;
}

Builder& Builder::teardown(TeardownStep step) {
  teardown_ = step;
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = handler;
  return *this;
}

Builder& Builder::header_deadline(std::chrono::milliseconds deadline) {
  header_deadline_ = deadline;
  return *this;
}

Builder& Builder::drain_deadline(std::chrono::milliseconds deadline) {
  drain_deadline_ = deadline;
  return *this;
}

Builder& Builder::on_draining(std::function<void()> draining) {
  on_draining_ = std::move(draining);
  return *this;
}

Builder& Builder::chosen_locale(ChosenLocale locale) {
  chosen_locale_ = std::move(locale);
  return *this;
}

Builder& Builder::kernel_peer_lookup(KernelPeerLookup lookup) {
  kernel_peer_lookup_ = std::move(lookup);
  return *this;
}

Builder& Builder::proc_net_reader(ProcNetReader reader) {
  proc_net_reader_ = std::move(reader);
  return *this;
}

Builder& Builder::keep_port_in(std::filesystem::path file) {
  kept_port_file_ = std::move(file);
  return *this;
}

Result<std::unique_ptr<Application>> Builder::build(ApplicationContext context) {
  auto data_dir = platform::application_data_dir();
  if (!data_dir) return fail(make_error("app_data_dir_unavailable", "error.generic", false));
  // Every thread started from here on leaves SIGINT and SIGTERM to the run loop.
  block_run_signals();

  std::unique_ptr<Application> app(new Application());
  app->context_ = std::move(context);
  app->app_data_dir_ = std::move(*data_dir);
  app->bridge_key_ = bridge_key_;
  app->dialog_ = dialog_ ? std::move(dialog_) : dialog::make_dialog_service();
  app->setup_ = setup_;
  app->teardown_ = teardown_;
  app->handler_ = handler_;
  app->header_deadline_ = header_deadline_;
  app->drain_deadline_ = drain_deadline_;
  app->on_draining_ = std::move(on_draining_);
  app->chosen_locale_ = std::move(chosen_locale_);
  app->kernel_peer_lookup_ = std::move(kernel_peer_lookup_);
  app->proc_net_reader_ = std::move(proc_net_reader_);
  int kept_port = 0;
  if (!kept_port_file_.empty()) {
    app->kept_port_file_ = app->app_data_dir_ / kept_port_file_;
    kept_port = read_kept_port(app->kept_port_file_);
  }
  auto transport = HttpTransport::bind(*app, kept_port);
  if (!transport) return fail(transport.error());
  app->transport_ = std::move(*transport);
  app->dispatcher_ = std::make_unique<TaskPool>(1);
  app->tasks_ = std::make_unique<TaskPool>(task_threads());
  app->blocking_ = std::make_unique<TaskPool>(kBlockingThreads);
  return app;
}

}  // namespace quorlen::shell
