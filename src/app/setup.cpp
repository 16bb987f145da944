#include "app/setup.h"

namespace quorlen::app {

Result<void> setup_application(shell::Application&) { return {}; }

}  // namespace quorlen::app
