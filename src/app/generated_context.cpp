/*
 * Assembles the shell's start-up configuration from values fixed at build time, the embedded front
 * end and the window icon. Nothing is read from disk or the environment here, so each call yields
 * an equal context.
 */
#include "app/generated_context.h"

#include "app/embedded_assets.h"
#include "app/window_icon.h"

namespace quorlen::app {

shell::ApplicationContext make_application_context() {
  shell::ApplicationContext context;
  context.package = {
      .product_name = "Quorlen",
      .version = QUORLEN_PACKAGE_VERSION,
      .identifier = "com.halvicor.quorlen",
      .package_name = "quorlen",
      .authors = "Halvicor",
      .description = QUORLEN_PACKAGE_DESCRIPTION,
  };
  context.window = {
      .label = "main",
      .content = "index.html",
      .title = "Quorlen",
      .width = 1440,
      .height = 900,
      .min_width = 900,
      .min_height = 620,
  };
  context.assets = web::embedded_assets();
  // A denied pattern wins over an allowed one: generated/my-credentials.wav fits the first allowed
  // pattern and is still refused. A single * stays within one folder, so generated/sub/take.wav is
  // outside the scope.
  context.asset_scope = {
      .allowed = {"$APPDATA/QuorlenData/projects/*/generated/*.wav",
                  "$APPDATA/QuorlenData/temp/previews/*.wav"},
      .denied = {"$APPDATA/QuorlenData/**/*credential*", "$APPDATA/QuorlenData/**/*.sqlite3"},
  };
  // Commands are granted by exact name, so a new page call needs its own entry.
  context.granted_shell_commands = {
      "shell:event.listen",      "shell:event.unlisten",    "shell:event.emit",
      "shell:event.emit_to",     "shell:window.inner_size", "shell:window.is_maximized",
      "shell:window.is_focused", "shell:window.title",      "shell:window.toggle_maximize",
  };
  context.window_icon = window_icon_rgba();
  return context;
}

shell::ApplicationContext build_generated_context() { return make_application_context(); }

}  // namespace quorlen::app
